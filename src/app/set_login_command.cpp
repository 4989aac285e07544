/*
 * Sets the administrator account from the command line without a running server. setLoginOffline()
 * checks the name, gives the account a new salt, gets the password through NewPassword(), then
 * hashes and saves. The checks all come before save(), so a refused name or password leaves the
 * account file as it was.
 */
#include "app/set_login_command.h"

#include <exception>

#include "base/console_printer.h"
#include "base/secret_prompt.h"
#include "base/string_builder.h"
#include "diag/system_log.h"
#include "server/admin_account.h"
#include "server/login_guard.h"
#include "server/server.h"  // also the reload signal (platform/stop_signals.h, after uv.h)

namespace {

void Fail(const char* what) {
  StringBuilder text;
  text.Append("larchd --set-login: ").Append(what).Append("; the account is unchanged");
  printConsoleError(text.CStr());
}

// The new password: asked twice of a person at a terminal, read once from a script's input.
// Empty when the two typed passwords differ.
CountedString NewPassword(const CountedString& name, bool* differ) {
  *differ = false;
  // Script input is read with an empty prompt and cannot differ from itself; an empty answer is
  // left for the caller to refuse.
  if (!StandardInputIsTerminal()) return AskSecret("");
  StringBuilder prompt;
  prompt.Append("New password for ").Append(name).Append(": ");
  CountedString first = AskSecret(prompt.CStr());
  CountedString second = AskSecret("Repeat the new password: ");
  *differ = first != second;
  return *differ ? CountedString() : first;
}

}  // namespace

bool setLoginOffline(const char* name) {
  // A leading '-' means that the name was left out and the next option stands in its place, as in
  // "--set-login --account FILE".
  if (name == nullptr || name[0] == 0 || name[0] == '-') {
    Fail("the user name is missing (larchd --set-login NAME [--account FILE])");
    return false;
  }
  try {
    AdminAccount account;
    account.path = Server::defaultAccountPath();
    account.ansiPath = account.path;  // file names are UTF-8 on this system
    account.name = CountedString(name);
    randomHex16(account.salt);
    // Checked before the password is asked for, so nobody types one for a name that the account
    // file cannot hold.
    if (!account.readsBack()) {
      Fail(
          "a user name cannot hold \"=\", a line break, blanks at its ends or a leading \"[\" "
          "or \"#\"");
      return false;
    }
    bool differ = false;
    CountedString password = NewPassword(account.name, &differ);
    // Has to come before the empty check: NewPassword() also returns an empty string for two
    // differing entries, which would then be reported as an empty password.
    if (differ) {
      Fail("the two passwords differ");
      return false;
    }
    if (password.Empty()) {
      Fail("the password is empty");
      return false;
    }
    // The hash takes in the name and the salt as well as the password, so both must be final by
    // now.
    accountHash(account.name, account.salt, password.CStr(), password.Length(), account.hash);
    account.save();

    StringBuilder line;
    line.Append("Account changed to ");
    LoginGuard::appendUser(line, account.name);
    line.Append(" by larchd --set-login in \"").Append(account.path).Append('"');
    SystemWriteLog(Warn, line.CStr());
    StringBuilder done;
    done.Append("The administrator account in ").Append(account.path).Append(" is now ");
    done.Append(account.name)
        .Append(platform::kReloadSignal != 0 ? ". A running server takes it on SIGHUP (systemctl "
                                               "reload larch under systemd), else "
                                               "at its next start."
                                             : ". The server takes it at its next start.");
    printConsole(done.CStr());
    return true;
  } catch (const std::exception& e) {
    SystemWriteLog(Warn, e.what());
    Fail(e.what());
    return false;
  }
}
