// Texts of the system that several tests look for (log lines, error items, console output), kept
// once so that a changed wording is changed in one place. Russian texts are UTF-8 here, as the log
// writes them; on the wire they travel as Windows-1251 (see Ansi in protocol_steps.h).
#pragma once

namespace testsupport {

// Error items.
inline constexpr char kUnknownRequest[] = "Unknown request";
inline constexpr char kLoginRequired[] = "Login required";
inline constexpr char kLoginFailed[] = "Неверное имя пользователя или неправильный пароль";
inline constexpr char kConcurrentChange[] =
    "Защита от параллельных изменений: настройки уже были изменены кем-то другим";
inline constexpr char kWrongProtocolVersion[] = "Неверная версия протокола взаимодействия";

// The program's name and version as it reports them, and its service entry's names.
inline constexpr char kVersionText[] = "Larch v6.0r1";
inline constexpr char kServiceDisplayName[] = "Larch (v1.xxx)";
inline constexpr char kServiceDescription[] = "Larch  (v. 6.0.0r1)";

// Log lines (or their beginnings).
inline constexpr char kServerStarted[] = "Server started";
inline constexpr char kServerStopped[] = "INFO  Server stopped";
inline constexpr char kApplicationFinished[] = "Завершение приложения";
inline constexpr char kConnectionCount[] = "Общее количество подключений ";
inline constexpr char kClientLeft[] = " отключился";
inline constexpr char kNoAccountWarning[] = "WARN No administrator account is set";
// At start under plain_admin=any without TLS (the default settings).
inline constexpr char kClearTextWarning[] = "WARN Credentials cross the network in the clear";
inline constexpr char kClientRefusedWarning[] = "WARN Client [127.0.0.1:";
// The head of a crash report for an access violation (the first line ends with '\n', not CR LF).
inline constexpr char kAccessViolationReport[] = "System exception[3221225477]:\n";

}  // namespace testsupport
