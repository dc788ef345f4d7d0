/*
 * Keeps two parallel kinds of catalogue record, saved searches and quick filters, each with list,
 * create, update and delete. A command copies its arguments out of the call and moves them into a
 * closure for the pool, where the closure takes the index from the state and makes its catalogue
 * calls. Creates read the new row back while they still hold the index, and deletes hand their own
 * SQL to delete_one. The two halves differ in record type and table, so a change to one usually
 * has a counterpart in the other.
 */
#include "commands/saved.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/frame.hpp"
#include "contract/dispatch.hpp"
#include "ks_core/filter.hpp"
#include "ks_core/json_write.hpp"
#include "ks_index/catalogue/db.hpp"
#include "state/state.hpp"

namespace kestrun::commands {
namespace {

using ks_core::filter::FilterSet;
using ks_core::filter::QuickFilter;
using ks_core::filter::SavedSearch;

// One template serves both record types: overload resolution on the item picks the matching write,
// so a new type needs only its own overload in ks_core::filter.
template <class T>
std::string filter_list(const std::vector<T>& items) {
  return json_list(items, [](ks_core::json::Writer& w, const T& item) { ks_core::filter::write(w, item); });
}

ks_runtime::Task<run::Answer> list_saved_searches(run::Call call) {
  auto work = [state = call.state]() -> Outcome<std::string> {
    auto index = state->index();
    // A failure to get the index is already answer text and is moved on as it is, whereas errors
    // of the catalogue calls below need messages::coded to become text.
    if (!index) return std::unexpected(std::move(index.error()));
    const auto all = (*index)->saved_searches();
    if (!all) return std::unexpected(messages::coded(all.error()));
    return filter_list(*all);
  };
  co_return answer(co_await off_main(std::move(work)));
}

ks_runtime::Task<run::Answer> create_saved_search(run::Call call) {
  std::string name = call.args.get<std::string>("name");
  FilterSet filter = call.args.get<FilterSet>("filter");
  // The note and the category may be missing from the call; absence is kept as an empty optional,
  // not as an empty string.
  std::optional<std::string> note = call.args.maybe<std::string>("note");
  std::optional<std::string> category = call.args.maybe<std::string>("category");
  // The closure outlives this stretch of the coroutine and runs on another thread, so it owns the
  // strings and the filter by move.
  auto work = [state = call.state, name = std::move(name), filter = std::move(filter), note = std::move(note),
               category = std::move(category)]() -> Outcome<std::string> {
    auto index = state->index();
    if (!index) return std::unexpected(std::move(index.error()));
    // The views point into the optionals captured by the closure, which stay alive for the whole
    // call.
    const auto id = (*index)->create_saved_search(name, text_view(note), text_view(category), filter);
    if (!id) return std::unexpected(messages::coded(id.error()));
    // The row is read again by its new id, so the page receives the record as stored, not an echo
    // of its arguments. The index handle is still held at this point, so it is not taken a second
    // time.
    return read_back((*index)->saved_search(*id), [](const auto& row) { return ks_core::filter::json_text(row); });
  };
  co_return answer(co_await off_main(std::move(work)));
}

ks_runtime::Task<run::Answer> update_saved_search(run::Call call) {
  // The page sends the whole record, and its own id says which row is meant; there is no separate
  // id argument.
  SavedSearch saved = call.args.get<SavedSearch>("saved");
  auto work = [state = call.state, saved = std::move(saved)]() -> Outcome<void> {
    auto index = state->index();
    if (!index) return std::unexpected(std::move(index.error()));
    const auto done = (*index)->update_saved_search(saved);
    if (!done) return std::unexpected(messages::coded(done.error()));
    return {};
  };
  co_return answer(co_await off_main(std::move(work)));
}

ks_runtime::Task<run::Answer> delete_saved_search(run::Call call) {
  const std::int64_t id = call.args.get<std::int64_t>("id");
  auto work = [state = call.state, id]() -> Outcome<std::string> {
    // The id is bound to ?1 and never pasted into the text, so id 7 runs the same statement as any
    // other.
    return delete_one(*state, "DELETE FROM saved_searches WHERE id = ?1", id);
  };
  co_return answer(co_await off_main(std::move(work)));
}

// Same steps as list_saved_searches; only the catalogue call, and through it the item type,
// differs.
ks_runtime::Task<run::Answer> list_quick_filters(run::Call call) {
  auto work = [state = call.state]() -> Outcome<std::string> {
    auto index = state->index();
    if (!index) return std::unexpected(std::move(index.error()));
    const auto all = (*index)->quick_filters();
    if (!all) return std::unexpected(messages::coded(all.error()));
    return filter_list(*all);
  };
  co_return answer(co_await off_main(std::move(work)));
}

ks_runtime::Task<run::Answer> create_quick_filter(run::Call call) {
  std::string label = call.args.get<std::string>("label");
  FilterSet filter = call.args.get<FilterSet>("filter");
  // The order stays empty unless the argument is found, so a given 0 reaches the catalogue as a
  // real 0 and is distinct from no order at all.
  std::optional<std::int64_t> order;
  if (const auto* v = call.args.find<std::int64_t>("order")) order = *v;
  auto work = [state = call.state, label = std::move(label), filter = std::move(filter),
               order]() -> Outcome<std::string> {
    auto index = state->index();
    if (!index) return std::unexpected(std::move(index.error()));
    const auto id = (*index)->create_quick_filter(label, filter, order);
    if (!id) return std::unexpected(messages::coded(id.error()));
    // The generic lambda resolves json_text for the quick filter row, as it does for a saved
    // search in the other create.
    return read_back((*index)->quick_filter(*id), [](const auto& row) { return ks_core::filter::json_text(row); });
  };
  co_return answer(co_await off_main(std::move(work)));
}

ks_runtime::Task<run::Answer> update_quick_filter(run::Call call) {
  QuickFilter quick = call.args.get<QuickFilter>("quick");
  auto work = [state = call.state, quick = std::move(quick)]() -> Outcome<void> {
    auto index = state->index();
    if (!index) return std::unexpected(std::move(index.error()));
    // The result carries no row, so only its error matters; success is answered without a record,
    // unlike a create.
    const auto done = (*index)->update_quick_filter(quick);
    if (!done) return std::unexpected(messages::coded(done.error()));
    return {};
  };
  co_return answer(co_await off_main(std::move(work)));
}

ks_runtime::Task<run::Answer> delete_quick_filter(run::Call call) {
  const std::int64_t id = call.args.get<std::int64_t>("id");
  auto work = [state = call.state, id]() -> Outcome<std::string> {
    // The table name is all that separates this from delete_saved_search. Ids are looked up per
    // table, so id 7 here and id 7 there are unrelated rows.
    return delete_one(*state, "DELETE FROM quick_filters WHERE id = ?1", id);
  };
  co_return answer(co_await off_main(std::move(work)));
}

}  // namespace

// Handlers are bound by string, so each name must match what the page sends; the compiler cannot
// notice two swapped handlers, as they share one signature.
void register_saved_commands(run::Bodies& bodies) {
  (void)bodies.register_async("list_saved_searches", list_saved_searches);
  (void)bodies.register_async("create_saved_search", create_saved_search);
  (void)bodies.register_async("update_saved_search", update_saved_search);
  (void)bodies.register_async("delete_saved_search", delete_saved_search);
  (void)bodies.register_async("list_quick_filters", list_quick_filters);
  (void)bodies.register_async("create_quick_filter", create_quick_filter);
  (void)bodies.register_async("update_quick_filter", update_quick_filter);
  (void)bodies.register_async("delete_quick_filter", delete_quick_filter);
}

}  // namespace kestrun::commands
