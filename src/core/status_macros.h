// Early returns for functions that return `core::Status` or `core::Result<T>`
// (error.h), so that a sequence of steps that can each fail reads as a list.
//
//   core::Status DecodeLink(const ObjectReader& r, Link& l) {
//     RETURN_IF_ERROR(r.Read("href", l.Href));
//     ASSIGN_OR_RETURN(std::string text, ReadText(r, "text"));
//     ...
//   }
//
// `RETURN_IF_ERROR(expr)`: `expr` is a Status or a Result<U>, evaluated once;
// when it holds an error, the enclosing function returns that error.
//
// `ASSIGN_OR_RETURN(lhs, expr)`: `expr` is a Result<U>, evaluated once; when it
// holds an error the enclosing function returns that error, otherwise its
// value is moved into `lhs`, which is a declaration (`auto x`, `Spec spec`) or
// an existing lvalue; a type with a comma needs an alias. It expands to more
// than one statement, so it cannot be the body of an unbraced `if` or loop.
#pragma once

#include <utility>

#include "core/error.h"

#define RETURN_IF_ERROR(...)                                                                    \
  do {                                                                                          \
    if (auto vk_status_macros_result_ = (__VA_ARGS__); !vk_status_macros_result_.has_value()) { \
      return ::core::Fail(std::move(vk_status_macros_result_).error());                         \
    }                                                                                           \
  } while (0)

#define ASSIGN_OR_RETURN(lhs, ...)                                                             \
  VK_ASSIGN_OR_RETURN_IMPL_(VK_STATUS_MACROS_CONCAT_(vk_status_macros_result_, __LINE__), lhs, \
                            __VA_ARGS__)

// Implementation details of the macros above.
#define VK_STATUS_MACROS_CONCAT_INNER_(a, b) a##b
#define VK_STATUS_MACROS_CONCAT_(a, b) VK_STATUS_MACROS_CONCAT_INNER_(a, b)
#define VK_ASSIGN_OR_RETURN_IMPL_(result, lhs, ...)                        \
  auto result = (__VA_ARGS__);                                             \
  if (!result.has_value()) return ::core::Fail(std::move(result).error()); \
  lhs = std::move(*result)
