// The second pass over the parsed tree (see ast.h): chains of '.' become
// path nodes with steps; predicates, sorts, groupings, focus and index
// bindings move to the steps they qualify; parent operators are resolved to
// slots of `prog`; tail calls become thunks; paths of plain names are marked
// for the evaluator's fast path; variables named as built-in functions keep
// those functions; and blocks that bind nothing are marked to need no scope
// of their own. Throws Failure with S-codes.
#pragma once

#include "jsonata/ast.h"
#include "jsonata/program.h"

namespace jsonata::internal {

// Returns the processed form of the parser's tree `raw`.
NodePtr ProcessTree(Program& prog, NodePtr raw);

}  // namespace jsonata::internal
