// The syntax tree of a compiled expression.
//
// The parser builds a tree of `Node`s; a second pass (processor.h) turns
// chains of '.' into path nodes with steps, attaches predicates, sorts,
// groupings and variable bindings to the steps they qualify, resolves the
// parent operator to the step it refers to and marks tail calls. After that
// pass the tree never changes and is shared by all evaluations.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "jsonata/regex.h"
#include "jsonata/signature.h"
#include "jsonata/value.h"

namespace jsonata::internal {

enum class NodeType : uint8_t {
  kString,       // value
  kNumber,       // number
  kValue,        // literal: true, false, null
  kRegex,        // regex, matcher
  kName,         // value: a field name
  kVariable,     // value: "" is the context ($), "$" the root ($$)
  kWildcard,     // *
  kDescendant,   // **
  kParent,       // %: slot
  kPath,         // items: steps
  kBinary,       // value: operator; lhs, rhs
  kNegate,       // unary minus: lhs
  kArray,        // array constructor: items
  kObject,       // object constructor: pairs
  kCondition,    // condition ? then : otherwise
  kElvis,        // lhs ?: rhs
  kCoalesce,     // lhs ?? rhs
  kBlock,        // items
  kBind,         // lhs (variable) := rhs
  kCall,         // procedure(items)
  kPartial,      // procedure(items) with placeholders
  kLambda,       // params, body, signature, thunk
  kApply,        // lhs ~> rhs
  kTransform,    // | pattern | update, del |
  kSort,         // a sort step: terms
  kPlaceholder,  // ? in an argument list
  kOperator,     // an operator token in operand position (parser only)
  // Parser-only forms that the second pass rewrites.
  kRawPredicate,  // lhs[rhs]
  kRawGroup,      // lhs{pairs}
  kRawSort,       // lhs^(terms)
  kRawFocus,      // lhs@$var
  kRawIndex,      // lhs#$var
};

struct Node;
using NodePtr = std::unique_ptr<Node>;

// Binary operators, in the order the evaluator tests them.
enum class BinOp : uint8_t {
  kAdd, kSub, kMul, kDiv, kMod, kLt, kLe, kGt, kGe, kEq, kNe, kConcat, kAnd, kOr, kIn, kRange, kOther
};
BinOp BinOpOf(std::string_view op);

// The parent operator's target: which variable holds the ancestor, and how
// many steps up it still has to go while the tree is being resolved.
struct Slot {
  std::string label;
  int level = 1;
  int index = 0;
};

struct Stage {
  enum Kind : uint8_t { kFilter, kIndex } kind = kFilter;
  NodePtr expr;      // kFilter
  std::string var;   // kIndex
  int position = 0;
};

struct SortTerm {
  bool descending = false;
  NodePtr expr;
};

struct Group {
  std::vector<std::pair<NodePtr, NodePtr>> pairs;
  int position = 0;
  // Every key a string literal, no two alike (see Node::literal_keys).
  bool literal_keys = false;
};

struct Node {
  NodeType type;
  int position = 0;
  int height = 1;  // of the parsed tree, to bound recursion over it
  std::string value;
  uint8_t op = static_cast<uint8_t>(BinOp::kOther);  // kBinary: the operator
  double number = 0;
  enum Literal : uint8_t { kNull, kFalse, kTrue } literal = kNull;

  NodePtr lhs, rhs;
  std::vector<NodePtr> items;
  std::vector<std::pair<NodePtr, NodePtr>> pairs;
  NodePtr procedure;
  NodePtr condition, then, otherwise;

  // Object constructors: every key a string literal, no two alike, so that
  // a single item makes one member per pair without grouping.
  bool literal_keys = false;

  // Blocks: evaluated in a scope of their own (not when nothing in them can
  // bind a variable there).
  bool scope = true;

  // Lambdas.
  std::vector<std::string> params;
  NodePtr body;
  std::unique_ptr<Signature> signature;
  bool thunk = false;

  // Transforms.
  NodePtr pattern, update, del;

  // Steps of a path (and expressions that can carry predicates).
  std::vector<Stage> stages;
  std::vector<Stage> predicates;
  std::unique_ptr<Group> group;
  std::vector<SortTerm> terms;
  bool keep_array = false;            // [] on this step
  bool keep_singleton_array = false;  // path: some step had []
  bool simple_path = false;           // path: names, some with constant indexes (after an optional variable)
  uint32_t plain_prefix = 0;          // other paths: how many leading steps are plain names
  bool cons_array = false;            // array constructor as the first or last step
  bool tuple = false;                 // step evaluated over a tuple stream
  std::string focus;                  // @$var
  std::string index_var;              // #$var
  Slot* ancestor = nullptr;           // this step's value is bound for a parent operator
  std::vector<Slot*> seeking_parent;  // parent operators still looking for their step
  Slot* slot = nullptr;               // kParent
  const Builtin* builtin = nullptr;   // kVariable: the built-in function of this name

  // Regular expressions: the compiled form and the matcher function value.
  std::unique_ptr<Regex> regex;
  std::unique_ptr<FuncObj> matcher;

  Node(NodeType t, int pos) : type(t), position(pos) {}
  ~Node();
};

// Calls fn(child) for every direct child that the parser builds: the operand
// links, items, pairs and sort terms (not the stages, predicates and groups
// that the second pass attaches).
template <typename Fn>
void ForEachChild(const Node& n, Fn&& fn) {
  for (const NodePtr* p : {&n.lhs, &n.rhs, &n.procedure, &n.condition, &n.then, &n.otherwise,
                           &n.body, &n.pattern, &n.update, &n.del}) {
    if (*p) fn(**p);
  }
  for (const auto& c : n.items) fn(*c);
  for (const auto& [k, v] : n.pairs) {
    fn(*k);
    fn(*v);
  }
  for (const auto& t : n.terms) fn(*t.expr);
}

}  // namespace jsonata::internal
