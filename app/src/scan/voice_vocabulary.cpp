/*
 * Writes two files for voice input from the catalogue: a unigram language model in ARPA format and
 * a JSGF grammar, both limited to words the pronunciation dictionary contains. `configure` must
 * name that dictionary first, or `request` does nothing. A request leaves its data folder in the
 * shared Writer and starts a detached thread unless one is running; `drain` on that thread calls
 * `write` until no folder is pending. `write` reads words, dictionary and phrases, builds both
 * texts in memory and replaces a file only when its content differs. The Writer's mutex guards the
 * hand-over but is not held during the writing.
 */
#include "scan/voice_vocabulary.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "ks_core/durable_file.hpp"
#include "ks_core/log.hpp"
#include "ks_core/private_files.hpp"
#include "ks_core/thread.hpp"
#include "ks_index/catalogue/db.hpp"
#include "ks_sqlite/query.hpp"
#include "ks_sqlite/sqlite.hpp"

namespace kestrun::scan::voice_vocabulary {

namespace {

constexpr std::string_view kTarget = "kestrun::speech::vocabulary";
// Larger than any model written: a file above it is not ours to compare.
constexpr std::uintmax_t kMaxCompared = 64u << 20;

// Digits, upper case and non-ASCII letters all disqualify a word, as does a single letter.
bool latin_word(std::string_view w) {
  if (w.size() < 2) return false;
  for (const char c : w)
    if (c < 'a' || c > 'z') return false;
  return true;
}

// The lower-case runs of ASCII letters of a form; other characters split it.
std::vector<std::string> latin_runs(std::string_view form) {
  // "Door-Slam 02" gives "door" and "slam"; the digits yield no run. Single letters are kept here,
  // and callers that do not want them filter by length.
  std::vector<std::string> out;
  std::string run;
  for (const char c : form) {
    if (c >= 'A' && c <= 'Z') {
      run.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (c >= 'a' && c <= 'z') {
      run.push_back(c);
    } else {
      if (!run.empty()) out.push_back(std::move(run));
      // A moved-from string has an unspecified value, so it is cleared before the next run.
      run.clear();
    }
  }
  if (!run.empty()) out.push_back(std::move(run));
  return out;
}

// Gives nothing for an absent, unreadable or oversized file. That compares unequal to any text, so
// the caller goes on to write the file.
std::optional<std::string> read_small(const std::filesystem::path& file) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  if (ec || size > kMaxCompared) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

// The writer's thread and what it was asked for.
struct Writer {
  std::mutex mutex;
  std::condition_variable idle;
  std::optional<std::filesystem::path> dictionary;  // under mutex, like the rest
  std::optional<std::filesystem::path> pending;     // the data folder to write for next
  std::filesystem::path current;
  // True from the request that starts the thread until drain finds nothing pending; this keeps it
  // to one thread at a time.
  bool running = false;
};

Writer& writer() {
  static Writer* const w = new Writer();  // lives until the process ends; its thread may too
  return *w;
}

void write_logged(const std::filesystem::path& data_dir, const std::filesystem::path& dictionary) {
  const auto began = std::chrono::steady_clock::now();
  const auto written = write(data_dir, dictionary);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
  if (!written) {
    ks_core::log::warn(kTarget, "словарь голосового ввода не записан",
                       {{"dir", data_dir}, {"error", written.error()}});
    return;
  }
  // A run that found both files up to date is not logged.
  if (written->changed)
    ks_core::log::info(kTarget, "словарь голосового ввода записан",
                       {{"words", written->words}, {"unspoken", written->unspoken}, {"ms", ms}});
}

void drain() {
  Writer& w = writer();
  std::unique_lock lock(w.mutex);
  while (w.pending) {
    // Taken out and reset before the write, so a request made during it shows up as new work for
    // the next round.
    const std::filesystem::path data_dir = std::move(*w.pending);
    w.pending.reset();
    // Set whenever something is pending, since request refuses work without a dictionary and
    // configure does not unset it. Copied each round, so a newly configured one applies from the
    // next write.
    const std::filesystem::path dictionary = *w.dictionary;
    // Released for the slow part, so request, configure and current_file do not block behind a
    // write.
    lock.unlock();
    try {
      write_logged(data_dir, dictionary);
    } catch (const std::exception& e) {
      // An exception leaving the thread would end the process, so it is logged and the loop goes
      // on.
      ks_core::log::warn(kTarget, "словарь голосового ввода не записан", {{"error", e.what()}});
    }
    lock.lock();
  }
  // Cleared under the same lock that saw nothing pending: a request either comes earlier and is
  // taken by the loop, or later and starts a new thread.
  w.running = false;
  w.idle.notify_all();
}

}  // namespace

std::filesystem::path model_file(const std::filesystem::path& data_dir) {
  return data_dir / "cache" / "speech" / "catalogue.lm";
}

std::filesystem::path grammar_file(const std::filesystem::path& data_dir) {
  return data_dir / "cache" / "speech" / "catalogue.gram";
}

// Counts sequences of two and three neighbouring words in the names. "Heavy Door Slam" adds one
// each to "heavy door", "heavy door slam" and "door slam". Digits and punctuation between words
// vanish, so "door 02 slam" also counts for "door slam".
std::expected<Words, std::string> name_phrases(ks_index::db::Index& index) {
  auto names = ks_sqlite::rows<std::string>(
      index.connection(), "SELECT name FROM fts",
      [](const ks_sqlite::Row& row) -> std::expected<std::string, ks_sqlite::Error> { return row.get<std::string>(0); });
  if (!names) return std::unexpected(names.error().message);
  Words phrases;
  for (const auto& name : *names) {
    const auto runs = latin_runs(name);
    for (std::size_t i = 0; i < runs.size(); ++i) {
      std::string phrase = runs[i];
      for (std::size_t j = i + 1; j < runs.size() && j < i + 3; ++j) {
        phrase += ' ' + runs[j];
        ++phrases[phrase];
      }
    }
  }
  return phrases;
}

// The number with each word is a sum over four columns, so it may exceed the number of distinct
// files. Zero marks a word known only from the glossary, which unigram_model weighs separately.
std::expected<Words, std::string> catalogue_words(ks_index::db::Index& index) {
  Words words;
  auto rows = ks_sqlite::rows<std::pair<std::string, std::int64_t>>(
      index.connection(),
      "SELECT term, SUM(doc) FROM fts_terms WHERE col IN ('name', 'description', 'tags', 'ucs') GROUP BY term",
      [](const ks_sqlite::Row& row) -> std::expected<std::pair<std::string, std::int64_t>, ks_sqlite::Error> {
        auto term = row.get<std::string>(0);
        if (!term) return std::unexpected(term.error());
        auto files = row.get<std::int64_t>(1);
        if (!files) return std::unexpected(files.error());
        return std::pair(std::move(*term), *files);
      });
  if (!rows) return std::unexpected(rows.error().message);
  for (auto& [term, files] : *rows)
    if (latin_word(term) && files > 0) words.emplace(std::move(term), static_cast<std::uint64_t>(files));
  // Runs after the catalogue rows because emplace leaves an existing entry alone: a glossary word
  // that also occurs in the catalogue keeps its count. Only entries the user added or edited take
  // part.
  for (const auto& entry : index.glossary().entries()) {
    if (entry.origin != ks_glossary::Origin::user && entry.origin != ks_glossary::Origin::edited) continue;
    for (const auto& form : entry.en)
      for (auto& word : latin_runs(form))
        if (word.size() >= 2) words.emplace(std::move(word), 0);
  }
  return words;
}

// Keeps the first field of each line, without a variant suffix: "read(2) R EH D" gives "read",
// which the set holds once however many variants follow.
std::expected<std::unordered_set<std::string>, std::string> dictionary_words(const std::filesystem::path& dictionary) {
  std::ifstream in(dictionary);
  if (!in) return std::unexpected(std::string(std::strerror(errno)) + ": " + dictionary.string());
  std::unordered_set<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    const auto end = line.find_first_of(" \t");
    std::string_view word(line.data(), end == std::string::npos ? line.size() : end);
    if (const auto paren = word.find('('); paren != std::string_view::npos) word = word.substr(0, paren);
    if (!word.empty()) out.emplace(word);
  }
  // Tells a read error from the normal end of the file, so a partly read dictionary is not taken
  // for a complete one.
  if (in.bad()) return std::unexpected(std::string("не дочитан: ") + dictionary.string());
  return out;
}

// The first loop counts the speakable words and sums their weights, the second turns these into
// probabilities; both must skip the same words or the sum is off. The weight 1 + ln(files)
// flattens large counts: words with 1 and 100 files weigh 1 and 5.61, so they get about 15% and
// 85% of the library's part.
Model unigram_model(const Words& words, const std::unordered_set<std::string>& speakable) {
  Model model;
  double library_weight = 0;
  std::size_t glossary_only = 0;
  for (const auto& [word, files] : words) {
    if (!speakable.contains(word)) {
      ++model.unspoken;
      continue;
    }
    ++model.words;
    if (files > 0) library_weight += 1 + std::log(static_cast<double>(files));
    else ++glossary_only;
  }
  // The split applies only when both groups have words. With one group empty the other takes the
  // whole share; otherwise part of the probability would go to no word.
  const double library_share = glossary_only == 0 ? 1 : (library_weight > 0 ? kLibraryShare : 0);
  const double spoken = 1 - kEndShare;
  std::string body;
  for (const auto& [word, files] : words) {
    if (!speakable.contains(word)) continue;
    // Neither divisor can be zero: a word with files has added to library_weight, and one without
    // has been counted in glossary_only.
    const double p = files > 0 ? spoken * library_share * (1 + std::log(static_cast<double>(files))) / library_weight
                               : spoken * (1 - library_share) / static_cast<double>(glossary_only);
    body += fmt::format("{:.4f} {}\n", std::log10(p), word);
  }
  // The sentence marks <s> and </s> are entries too, hence the + 2: three words give "ngram 1=5".
  // </s> receives kEndShare, the part held back from the words above.
  model.arpa = fmt::format("\\data\\\nngram 1={}\n\n\\1-grams:\n-99.0000 <s>\n{:.4f} </s>\n", model.words + 2,
                           std::log10(kEndShare));
  model.arpa += body;
  model.arpa += "\n\\end\\\n";
  return model;
}

// The alternatives are views into `words` and `phrases`, so both must outlive the building of the
// text, as they do here.
std::string grammar(const Words& words, const Words& phrases, const std::unordered_set<std::string>& speakable) {
  std::vector<std::string_view> alternatives;
  for (const auto& [word, files] : words)
    if (speakable.contains(word)) alternatives.push_back(word);
  // An empty result means no grammar, and write then removes an existing grammar file. Too many
  // single words give none at all rather than a shortened list.
  if (alternatives.empty() || alternatives.size() > kMaxAlternatives) return {};
  std::vector<std::pair<std::uint64_t, std::string_view>> said;
  for (const auto& [phrase, files] : phrases) {
    bool speaks = true;
    // One unspeakable word rules out the whole phrase. After the last word `at` lies past the end,
    // which stops the loop.
    for (std::size_t at = 0; speaks && at < phrase.size();) {
      const auto end = std::min(phrase.find(' ', at), phrase.size());
      const std::string_view word(phrase.data() + at, end - at);
      speaks = latin_word(word) && speakable.contains(std::string(word));
      at = end + 1;
    }
    if (speaks) said.emplace_back(files, phrase);
  }
  // The most frequent phrases come first, as the cut below drops the tail; equal counts keep their
  // order from `phrases`.
  std::stable_sort(said.begin(), said.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  // Phrases fill only the room the single words leave. The subtraction cannot wrap, because more
  // words than the limit have already returned.
  if (said.size() > kMaxAlternatives - alternatives.size()) said.resize(kMaxAlternatives - alternatives.size());
  std::string text = "#JSGF V1.0;\ngrammar catalogue;\npublic <query> = ";
  for (std::size_t i = 0; i < alternatives.size(); ++i) text += fmt::format("{}{}", i == 0 ? "" : "\n  | ", alternatives[i]);
  for (const auto& [files, phrase] : said) text += fmt::format("\n  | {}", phrase);
  text += ";\n";
  return text;
}

// Every input is read before a file is touched, so a failed read leaves the existing files as they
// were.
std::expected<Written, std::string> write(const std::filesystem::path& data_dir,
                                          const std::filesystem::path& dictionary) {
  auto index = ks_index::db::Index::open(data_dir);
  if (!index) return std::unexpected(index.error().display());
  auto words = catalogue_words(*index);
  if (!words) return std::unexpected(std::move(words.error()));
  const auto speakable = dictionary_words(dictionary);
  if (!speakable) return std::unexpected(speakable.error());
  auto phrases = name_phrases(*index);
  if (!phrases) return std::unexpected(std::move(phrases.error()));
  const Model model = unigram_model(*words, *speakable);
  const std::string rules = grammar(*words, *phrases, *speakable);
  Written written{model.words, model.unspoken, false};
  const auto file = model_file(data_dir), rules_file = grammar_file(data_dir);
  if (rules.empty()) {
    std::error_code ec;
    // Removing a file that does not exist returns false without an error, and so counts as no
    // change.
    if (std::filesystem::remove(rules_file, ec)) written.changed = true;
    else if (ec) return std::unexpected(ec.message() + ": " + rules_file.string());
  }
  // Grammar first, then model: an error with the grammar returns before the model is replaced.
  for (const auto& [path, text] : {std::pair{&rules_file, &rules}, std::pair{&file, &model.arpa}}) {
    // Empty rules were dealt with above. Skipping equal content leaves the file untouched and
    // `changed` as it was.
    if (text->empty() || read_small(*path) == *text) continue;
    if (const auto ec = ks_core::private_files::make_dirs(path->parent_path()))
      return std::unexpected(ec.message() + ": " + path->parent_path().string());
    if (auto replaced = ks_core::durable_file::replace(*path, *text, S_IRUSR | S_IWUSR); !replaced)
      return std::unexpected(replaced.error().error.message() + ": " + replaced.error().path.string());
    written.changed = true;
  }
  return written;
}

void configure(std::filesystem::path dictionary) {
  Writer& w = writer();
  const std::lock_guard lock(w.mutex);
  w.dictionary = std::move(dictionary);
}

void request(const std::filesystem::path& data_dir) {
  Writer& w = writer();
  {
    const std::lock_guard lock(w.mutex);
    if (!w.dictionary) return;
    // Set before anything is written, so current_file can name a file that does not exist yet.
    w.current = model_file(data_dir);
    // Replaces a folder still waiting: several requests during one write lead to a single further
    // write, for the latest.
    w.pending = data_dir;
    if (w.running) return;  // the running writer takes it next
    w.running = true;
  }
  try {
    std::thread([] {
      ks_core::thread::install_signal_stack();
      ks_core::thread::set_name("ks-voice-words");
      drain();
    }).detach();
  } catch (const std::system_error& e) {
    // The thread could not be started, so its claim is undone. With `running` left true, later
    // requests would wait for a writer that does not exist and wait_idle would not return.
    ks_core::log::warn(kTarget, "словарь голосового ввода не записан", {{"error", e.what()}});
    const std::lock_guard lock(w.mutex);
    w.running = false;
    w.pending.reset();
    w.idle.notify_all();
  }
}

// Empty until a request has been accepted, that is, one made after configure.
std::filesystem::path current_file() {
  Writer& w = writer();
  const std::lock_guard lock(w.mutex);
  return w.current;
}

// Returns at once when no writer runs; otherwise it also waits for requests that arrive before the
// writer stops.
void wait_idle() {
  Writer& w = writer();
  std::unique_lock lock(w.mutex);
  w.idle.wait(lock, [&] { return !w.running; });
}

}  // namespace kestrun::scan::voice_vocabulary
