/*
 * Serves the page's collection tree by turning each call into one piece of catalogue work. Every
 * handler is a coroutine that first copies its arguments out of the call, then packs them with the
 * state pointer into a lambda and awaits that lambda through off_main. Inside the lambda a handler
 * either takes the index itself or passes the state to a helper that does the work. Catalogue
 * errors become page errors through messages::coded, while errors from state->index() and the
 * library functions are passed on as they come.
 */
#include "commands/collections.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "state/library.hpp"
#include "commands/frame.hpp"
#include "commands/saved.hpp"
#include "contract/dispatch.hpp"
#include "ks_core/json_write.hpp"
#include "ks_core/model.hpp"
#include "ks_index/catalogue/db.hpp"
#include "ks_index/catalogue/statement.hpp"
#include "state/state.hpp"

namespace kestrun::commands {
namespace {

using ks_index::IndexError;

// The catalogue's own subject text, so the log reads like its other not-found errors.
IndexError not_found(std::int64_t id) { return IndexError::not_found("подборка " + std::to_string(id)); }

// Runs one of the commands' own single-row statements; no row changed is the collection's
// not-found error.
Outcome<std::string> change_one(ks_index::db::Index& index, std::int64_t id, std::string_view sql,
                                const auto&... values) {
  // The id is passed first and the other values after it, so in the SQL text ?1 must be the id and
  // ?2 the first extra value. A statement written with the numbers swapped would compile and
  // update the wrong row.
  const auto changed = ks_index::statement::execute(index.connection(), sql, id, values...);
  if (!changed) return std::unexpected(messages::coded(changed.error()));
  // An update whose WHERE clause matches nothing is no SQL error, so without this test renaming a
  // collection that was deleted meanwhile would look like a success.
  if (*changed == 0) return std::unexpected(messages::coded(not_found(id)));
  return std::string();
}

// Call is taken by value because the coroutine suspends at co_await: a reference to the caller's
// object could dangle by the time the work ends.
ks_runtime::Task<run::Answer> list_collections(run::Call call) {
  // The lambda owns a copy of the state pointer and of its arguments, so nothing it reads on the
  // other thread belongs to the dispatching one. The later handlers follow the same pattern.
  auto work = [state = call.state]() -> Outcome<std::string> {
    auto index = state->index();
    if (!index) return std::unexpected(std::move(index.error()));
    const auto all = (*index)->collections();
    if (!all) return std::unexpected(messages::coded(all.error()));
    // The rows are written to JSON inside the work, so a long list does not occupy the main
    // thread.
    return json_list(*all, [](ks_core::json::Writer& w, const auto& c) { ks_core::model::write(w, c); });
  };
  co_return answer(co_await off_main(std::move(work)));
}

ks_runtime::Task<run::Answer> create_collection(run::Call call) {
  std::string name = call.args.get<std::string>("name");
  // maybe yields an empty optional when the page gives no parent, and that is passed to the
  // catalogue unchanged, so a missing parent is never mistaken for an id such as 0.
  const std::optional<std::int64_t> parent = call.args.maybe<std::int64_t>("parentId");
  std::optional<std::string> note = call.args.maybe<std::string>("note");
  auto work = [state = call.state, name = std::move(name), parent, note = std::move(note)]() -> Outcome<std::string> {
    auto index = state->index();
    if (!index) return std::unexpected(std::move(index.error()));
    const auto id = (*index)->create_collection(parent, name, text_view(note));
    if (!id) return std::unexpected(messages::coded(id.error()));
    // The new row is read while index is still held, and the page receives the collection as the
    // catalogue stored it rather than an echo of the arguments. A failed read is therefore
    // reported even though the row was already created.
    return read_back((*index)->collection(*id), [](const auto& row) { return ks_core::model::json_text(row); });
  };
  co_return answer(co_await off_main(std::move(work)));
}

ks_runtime::Task<run::Answer> rename_collection(run::Call call) {
  const std::int64_t id = call.args.get<std::int64_t>("id");
  std::string name = call.args.get<std::string>("name");
  auto work = [state = call.state, id, name = std::move(name)]() -> Outcome<std::string> {
    auto index = state->index();
    if (!index) return std::unexpected(std::move(index.error()));
    // The double dereference goes through the outcome and then the index handle. The handle stays
    // in the local variable index, so it outlives the statement.
    return change_one(**index, id, "UPDATE collections SET name = ?2 WHERE id = ?1", name);
  };
  co_return answer(co_await off_main(std::move(work)));
}

ks_runtime::Task<run::Answer> set_collection_note(run::Call call) {
  const std::int64_t id = call.args.get<std::int64_t>("id");
  std::optional<std::string> note = call.args.maybe<std::string>("note");
  auto work = [state = call.state, id, note = std::move(note)]() -> Outcome<std::string> {
    auto index = state->index();
    if (!index) return std::unexpected(std::move(index.error()));
    // The optional itself is bound here, so a missing note stays distinct from an empty text up to
    // the statement.
    return change_one(**index, id, "UPDATE collections SET note = ?2 WHERE id = ?1", note);
  };
  co_return answer(co_await off_main(std::move(work)));
}

ks_runtime::Task<run::Answer> update_collection(run::Call call) {
  const std::int64_t id = call.args.get<std::int64_t>("id");
  std::string name = call.args.get<std::string>("name");
  std::optional<std::string> note = call.args.maybe<std::string>("note");
  std::optional<std::string> category = call.args.maybe<std::string>("category");
  std::optional<std::string> color = call.args.maybe<std::string>("color");
  auto work = [state = call.state, id, name = std::move(name), note = std::move(note), category = std::move(category),
               color = std::move(color)]() -> Outcome<void> {
    // The name is required and the other three may be missing. The text_view arguments refer to
    // strings owned by the lambda, which live until this call returns. No index is taken here
    // because the helper receives the whole state.
    return library::update_collection(*state, id, name, text_view(note), text_view(category), text_view(color));
  };
  // The work returns no text, only success or an error, and runs through the library's own
  // off_main rather than the one used by the neighbouring handlers.
  co_return answer(co_await library::off_main(std::move(work)));
}

ks_runtime::Task<run::Answer> move_collection(run::Call call) {
  const std::int64_t id = call.args.get<std::int64_t>("id");
  const std::optional<std::int64_t> parent = call.args.maybe<std::int64_t>("parentId");
  const std::optional<std::int64_t> order = call.args.maybe<std::int64_t>("order");
  auto work = [state = call.state, id, parent, order]() -> Outcome<void> {
    auto index = state->index();
    if (!index) return std::unexpected(std::move(index.error()));
    // Parent and order are independent optionals handed over together, so a call may carry either,
    // both or neither. What a missing one means is decided by the catalogue, not here.
    const auto moved = (*index)->move_collection(id, parent, order);
    if (!moved) return std::unexpected(messages::coded(moved.error()));
    return {};
  };
  co_return answer(co_await off_main(std::move(work)));
}

ks_runtime::Task<run::Answer> delete_collection(run::Call call) {
  const std::int64_t id = call.args.get<std::int64_t>("id");
  auto work = [state = call.state, id]() -> Outcome<std::string> {
    // The catalogue's cascading references take the subtree and every item row with it.
    return delete_one(*state, "DELETE FROM collections WHERE id = ?1", id);
  };
  co_return answer(co_await off_main(std::move(work)));
}

ks_runtime::Task<run::Answer> add_to_collection(run::Call call) {
  const std::int64_t id = call.args.get<std::int64_t>("id");
  std::vector<std::int64_t> files = call.args.get<std::vector<std::int64_t>>("fileIds");
  auto work = [state = call.state, id, files = std::move(files)]() -> Outcome<std::string> {
    auto index = state->index();
    if (!index) return std::unexpected(std::move(index.error()));
    const auto added = (*index)->add_to_collection(id, files);
    if (!added) return std::unexpected(messages::coded(added.error()));
    // The answer is the catalogue's count as bare JSON text: a count of 3 becomes the text 3,
    // which the page reads as a number. It need not equal the length of the list sent.
    return std::to_string(*added);
  };
  co_return answer(co_await off_main(std::move(work)));
}

ks_runtime::Task<run::Answer> remove_from_collection(run::Call call) {
  const std::int64_t id = call.args.get<std::int64_t>("id");
  std::vector<std::int64_t> files = call.args.get<std::vector<std::int64_t>>("fileIds");
  auto work = [state = call.state, id, files = std::move(files)]() -> Outcome<std::string> {
    auto index = state->index();
    if (!index) return std::unexpected(std::move(index.error()));
    const auto removed = (*index)->remove_from_collection(id, files);
    if (!removed) return std::unexpected(messages::coded(removed.error()));
    // The count is the one the catalogue reports, in the same bare number form as for adding.
    return std::to_string(*removed);
  };
  co_return answer(co_await off_main(std::move(work)));
}

ks_runtime::Task<run::Answer> collections_of_file(run::Call call) {
  const std::int64_t file = call.args.get<std::int64_t>("fileId");
  auto work = [state = call.state, file]() -> Outcome<std::string> {
    const auto ids = library::collections_of_file(*state, file);
    // This error is not passed through messages::coded, unlike those from the index, because the
    // library function already returns it in the page's form.
    if (!ids) return std::unexpected(ids.error());
    return json_list(*ids, [](ks_core::json::Writer& w, std::int64_t id) { w.integer(id); });
  };
  co_return answer(co_await library::off_main(std::move(work)));
}

}  // namespace

void register_collection_commands(run::Bodies& bodies) {
  (void)bodies.register_async("list_collections", list_collections);
  (void)bodies.register_async("create_collection", create_collection);
  (void)bodies.register_async("rename_collection", rename_collection);
  (void)bodies.register_async("set_collection_note", set_collection_note);
  (void)bodies.register_async("update_collection", update_collection);
  (void)bodies.register_async("move_collection", move_collection);
  (void)bodies.register_async("delete_collection", delete_collection);
  (void)bodies.register_async("add_to_collection", add_to_collection);
  (void)bodies.register_async("remove_from_collection", remove_from_collection);
  (void)bodies.register_async("collections_of_file", collections_of_file);
  // register_bodies makes no separate call for the saved commands, so removing this line would
  // leave them without bodies.
  register_saved_commands(bodies);
}

}  // namespace kestrun::commands
