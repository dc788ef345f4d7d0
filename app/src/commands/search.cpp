/*
 * Answers five queries from the page and writes their results as JSON text. A search is passed
 * whole to the state, which manages its own connection and overtaking; the other commands take the
 * index from the state, run one catalogue query and serialise the rows. The history command has a
 * further step on its rows, which it takes only after giving the index back.
 */
#include "commands/search.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "commands/frame.hpp"
#include "contract/dispatch.hpp"
#include "ks_core/json_write.hpp"
#include "ks_index/catalogue/db.hpp"
#include "ks_index/history/history.hpp"
#include "ks_index/search/search_sql.hpp"
#include "contract/requests.hpp"
#include "state/state.hpp"

namespace kestrun::commands {
namespace {

// Each closure is a named local before the await: GCC 12 destroys the captures of a lambda
// temporary inside a co_await expression twice.
ks_runtime::Task<run::Answer> search(run::Call call) {
  // Copied out of the arguments, then copied again into the closure, so the pool thread shares no
  // data with the coroutine frame.
  const dto::SearchRequest request = call.args.get<dto::SearchRequest>("request");
  auto work = [state = call.state, request]() -> Outcome<std::string> {
    // The state answers "cancelled" as plain text or a catalogue error's coded message, and
    // hands a finished first page to the history writer after it released the slot.
    auto found = state->search(request);
    // Unlike the catalogue errors further down, this one is already answer text, so it does not go
    // through messages::coded.
    if (!found) return std::unexpected(std::move(found.error()));
    return ks_index::search::json_text(*found);
  };
  co_return answer(co_await off_main(std::move(work)));
}

ks_runtime::Task<run::Answer> list_folders(run::Call call) {
  std::vector<std::int64_t> ids = call.args.get<std::vector<std::int64_t>>("libraryIds");
  // The ids are moved into the closure because the query runs on the pool, possibly after this
  // frame has suspended.
  auto work = [state = call.state, ids = std::move(ids)]() -> Outcome<std::string> {
    auto index = state->index();
    if (!index) return std::unexpected(std::move(index.error()));
    const auto folders = (*index)->folders(ids);
    if (!folders) return std::unexpected(messages::coded(folders.error()));
    // json_list supplies the list around the items, while the callback writes one node at a time
    // through the writer it is given.
    return json_list(*folders, [](ks_core::json::Writer& w, const auto& node) { ks_index::folders::write(w, node); });
  };
  co_return answer(co_await off_main(std::move(work)));
}

ks_runtime::Task<run::Answer> list_tags(run::Call call) {
  auto work = [state = call.state]() -> Outcome<std::string> {
    auto index = state->index();
    if (!index) return std::unexpected(std::move(index.error()));
    // Takes no arguments from the call: the tags are read for the catalogue as a whole, not per
    // library as the folders are.
    const auto tags = (*index)->tags();
    if (!tags) return std::unexpected(messages::coded(tags.error()));
    return json_list(*tags, [](ks_core::json::Writer& w, const auto& tag) { ks_index::tags::write(w, tag); });
  };
  co_return answer(co_await off_main(std::move(work)));
}

ks_runtime::Task<run::Answer> heard_since(run::Call call) {
  const std::int64_t since = call.args.get<std::int64_t>("since");
  auto work = [state = call.state, since]() -> Outcome<std::string> {
    auto index = state->index();
    if (!index) return std::unexpected(std::move(index.error()));
    const auto ids = (*index)->heard_since(since);
    if (!ids) return std::unexpected(messages::coded(ids.error()));
    // The rows are bare ids, so each is written as a number and not as an object: ids 4 and 9 give
    // a list of two numbers.
    return json_list(*ids, [](ks_core::json::Writer& w, std::int64_t id) { w.integer(id); });
  };
  co_return answer(co_await off_main(std::move(work)));
}

ks_runtime::Task<run::Answer> list_history(run::Call call) {
  const auto kind = call.args.get<ks_index::history::HistoryKind>("kind");
  const std::int64_t since = call.args.get<std::int64_t>("since");
  std::string query = call.args.get<std::string>("query");
  auto work = [state = call.state, kind, since, query = std::move(query)]() -> Outcome<std::string> {
    // Declared outside the block below so that the rows outlive the index handle they were read
    // through.
    ks_index::history::HistoryPage page;
    {
      // The handle is a local of this inner block on purpose: leaving the block releases the main
      // connection before the slow step. Without the braces it would be held until the closure
      // returned, and other commands would wait on the disk.
      auto index = state->index();
      if (!index) return std::unexpected(std::move(index.error()));
      auto read = (*index)->history(kind, since, query);
      if (!read) return std::unexpected(messages::coded(read.error()));
      // Moved out while the result is still in scope; the page then owns its rows and needs
      // nothing from the index.
      page = std::move(*read);
    }
    // Reopening loose files touches the disk: the main connection is free by now.
    state->reopen_external(page);
    // The text is made last, from the same page object that was passed to reopen_external, so the
    // order of these two steps matters.
    return ks_index::history::json_text(page);
  };
  co_return answer(co_await off_main(std::move(work)));
}

}  // namespace

// All handlers go in as asynchronous ones, since each suspends while its closure runs on the pool.
void register_search_commands(run::Bodies& bodies) {
  (void)bodies.register_async("search", search);
  (void)bodies.register_async("list_folders", list_folders);
  (void)bodies.register_async("list_tags", list_tags);
  (void)bodies.register_async("heard_since", heard_since);
  (void)bodies.register_async("list_history", list_history);
}

}  // namespace kestrun::commands
