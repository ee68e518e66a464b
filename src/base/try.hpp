// try: forwarding the error of a std::expected to the caller.
//
//   LOM_TRY(write_file(path, bytes));               // expected<void, E>
//   LOM_TRY_ASSIGN(auto text, read_file(path));     // declares `text`
//   LOM_TRY_ASSIGN(entry.size, json::get_u64(v, "size"));
//
// On failure the enclosing function returns std::unexpected(error); its
// return type must be an expected with the same error type. Each use is a
// statement: brace it when it is the body of an if or a loop.
#pragma once

#include <expected>
#include <utility>

#define LOM_TRY_CONCAT_(a, b) a##b
#define LOM_TRY_CONCAT(a, b) LOM_TRY_CONCAT_(a, b)

#define LOM_TRY(expr)                                                   \
  do {                                                                  \
    if (auto lom_try_r_ = (expr); !lom_try_r_) {                        \
      return std::unexpected(std::move(lom_try_r_.error()));            \
    }                                                                   \
  } while (0)

#define LOM_TRY_ASSIGN(lhs, expr) LOM_TRY_ASSIGN_IMPL_(LOM_TRY_CONCAT(lom_try_, __LINE__), lhs, expr)
#define LOM_TRY_ASSIGN_IMPL_(tmp, lhs, expr)                 \
  auto tmp = (expr);                                         \
  if (!tmp) return std::unexpected(std::move(tmp.error())); \
  lhs = std::move(*tmp)
