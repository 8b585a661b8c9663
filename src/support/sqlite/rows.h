#pragma once
// Row visiting over a prepared statement: step to the end, read each row's
// columns through the checked reads, hand them to a callback, and stop at the
// first failure — a failed step or read mapped into the caller's error type,
// or the callback's own error.

#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/sqlite/sqlite.h"

namespace qor::support::sqlite {

// A column read as raw bytes (the blob storage class), for read_row.
struct Blob {
  std::string bytes;
};

// One column through the checked read for its type: std::int64_t, double,
// std::string (text), Blob, std::optional<std::int64_t> or
// std::optional<std::string> (NULL accepted).
template <class T>
Result<T> read_column(const Statement& st, int col) {
  if constexpr (std::same_as<T, std::int64_t>) {
    return st.get_int64(col);
  } else if constexpr (std::same_as<T, double>) {
    return st.get_double(col);
  } else if constexpr (std::same_as<T, std::string>) {
    return st.get_text(col);
  } else if constexpr (std::same_as<T, Blob>) {
    auto b = st.get_blob(col);
    if (!b) return std::unexpected(std::move(b.error()));
    return Blob{std::move(*b)};
  } else if constexpr (std::same_as<T, std::optional<std::int64_t>>) {
    return st.get_optional_int64(col);
  } else {
    static_assert(std::same_as<T, std::optional<std::string>>, "no checked read for this column type");
    return st.get_optional_text(col);
  }
}

namespace detail {
template <class... T, std::size_t... I>
Result<std::tuple<T...>> read_row(const Statement& st, std::index_sequence<I...>) {
  std::tuple<Result<T>...> cols{read_column<T>(st, static_cast<int>(I))...};
  const SqliteError* failed = nullptr;
  // The first failing column, in column order.
  ((failed == nullptr && !std::get<I>(cols) ? (failed = &std::get<I>(cols).error(), 0) : 0), ...);
  if (failed != nullptr) return std::unexpected(*failed);
  return std::tuple<T...>{std::move(*std::get<I>(cols))...};
}
}  // namespace detail

// The current row's columns 0..n-1, read as T...; the first failing column's
// error otherwise.
template <class... T>
Result<std::tuple<T...>> read_row(const Statement& st) {
  return detail::read_row<T...>(st, std::index_sequence_for<T...>{});
}

// Steps `st` to its end; for each row reads columns 0..n-1 as T... and calls
// `on_row(values...)`, which returns void or std::expected<void, E>. A failed
// step or read ends the walk with wrap(SqliteError); an error on_row returns
// ends it with that error. E is the error type of `wrap`'s result.
template <class... T, class Wrap, class OnRow>
auto visit_rows(Statement& st, Wrap&& wrap, OnRow&& on_row)
    -> std::expected<void, std::invoke_result_t<Wrap, SqliteError>> {
  using E = std::invoke_result_t<Wrap, SqliteError>;
  while (true) {
    auto row = st.step();
    if (!row) return std::unexpected(E(wrap(std::move(row.error()))));
    if (!*row) return {};
    auto values = read_row<T...>(st);
    if (!values) return std::unexpected(E(wrap(std::move(values.error()))));
    using R = decltype(std::apply(on_row, std::move(*values)));
    if constexpr (std::is_void_v<R>) {
      std::apply(on_row, std::move(*values));
    } else {
      auto done = std::apply(on_row, std::move(*values));
      if (!done) return std::unexpected(E(std::move(done.error())));
    }
  }
}

// Every row's columns 0..n-1 as T... (a single column gives its value, more
// give a tuple), in step order.
template <class... T, class Wrap>
auto collect_rows(Statement& st, Wrap&& wrap) {
  using Row = std::conditional_t<sizeof...(T) == 1, std::tuple_element_t<0, std::tuple<T...>>, std::tuple<T...>>;
  using E = std::invoke_result_t<Wrap, SqliteError>;
  std::vector<Row> out;
  auto done = visit_rows<T...>(st, wrap, [&](T... v) { out.push_back(Row{std::move(v)...}); });
  return done ? std::expected<std::vector<Row>, E>(std::move(out)) : std::unexpected(std::move(done.error()));
}

}  // namespace qor::support::sqlite
