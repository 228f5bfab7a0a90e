// Reading the Link header of an answer (RFC 8288 web linking): the target of
// the link with a given relation type, such as the next page of a list.
//
// The header is untrusted input: malformed link-values are skipped, nothing
// reads outside the given text, and the scan takes time linear in the total
// size of the values. Pure functions, safe for concurrent use.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace backend::httpclient {

// The URI reference (as written between "<" and ">", not yet resolved) of the
// first link among `values` (the lines of one Link header, in order) whose
// "rel" parameter lists the relation type `rel` (compared without regard to
// ASCII case). Links with an "anchor" parameter describe another resource
// and are passed over; only the first "rel" of a link counts. Absent when no
// link qualifies.
std::optional<std::string> FindLinkTarget(const std::vector<std::string>& values,
                                          std::string_view rel);

}  // namespace backend::httpclient
