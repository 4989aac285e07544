/*
 * Defines the constant name and version texts; the header's extern gives these const pointers
 * external linkage.
 */
#include "server/product.h"

namespace product {
const char* const kTitle = "Larch";
const char* const kServiceName = "larchd";
const char* const kServiceDisplayName = "Larch (v1.xxx)";
const char* const kServiceDescription = "Larch  (v. 6.0.0r1)";
const char* const kVersionLine = "Larch v6.0r1";
}  // namespace product
