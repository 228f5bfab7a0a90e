// Time and user macros in query parameter values and root selectors.
//
// "${__from}", "${__timeFrom}", "${__to}" and "${__timeTo}" name the ends of
// the dashboard time range, optionally with an argument after a colon:
// none (Unix milliseconds), "date" / "date:iso" / "iso" (ISO form in UTC with
// milliseconds), "seconds" / "date:seconds" (Unix seconds), or a custom format
// such as "YYYY-MM-DD HH:mm:ss.SSS" written in the instant's own zone.
// "${__user.name}", "${__user.email}" and "${__user.login}" name the calling
// user. Pure functions, safe for concurrent use, linear in the text's length.
#pragma once

#include <string>
#include <string_view>

#include "backend/records.h"
#include "core/error.h"
#include "core/time.h"

namespace pluginclient {

// Expands the time macros (in the order from, timeFrom, to, timeTo; the text
// is trimmed of surrounding Unicode white space, core::TrimSpace, after each
// of those four steps) and, when `user` is given, the user macros. The error
// exists for the matcher; expanding the macros defined here never fails.
core::Result<std::string> ApplyMacros(std::string_view text, const core::Time& from,
                                      const core::Time& to, const backend::User* user);

// The custom-format argument of a time macro rewritten into a reference-time
// layout ("YYYY-MM-DD" becomes "2006-01-02").
std::string MacroFormatToLayout(std::string_view format);

}  // namespace pluginclient
