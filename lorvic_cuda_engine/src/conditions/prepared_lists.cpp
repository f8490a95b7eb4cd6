// The shared phase of many backtests: their lists read in parts, then every
// column, series and answer they need computed once, each by one thread.

#include "prepared_lists.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "lorvic_cuda_engine/parallel.h"

namespace lorvic::detail {
namespace {

std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
  h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
  return (h ^ (h >> 31)) * 0xBF58476D1CE4E5B9ull;
}

// A list's role ('e' long entries, 'x' any other list) and lines.
std::uint64_t lines_hash(char role, std::span<const std::string> lines) {
  std::uint64_t h = static_cast<unsigned char>(role);
  for (const std::string& line : lines)
    h = mix(mix(h, line.size()), std::hash<std::string_view>{}(line));
  return h ^ (h >> 29);
}

// The role, then each line's length and bytes.
void make_key(std::string& key, char role, std::span<const std::string> lines) {
  key.assign(1, role);
  for (const std::string& line : lines) {
    const std::uint64_t size = line.size();
    key.append(reinterpret_cast<const char*>(&size), sizeof size);
    key.append(line);
  }
}

bool same_key(std::string_view key, char role, std::span<const std::string> lines) {
  if (key.empty() || key[0] != role) return false;
  std::size_t at = 1;
  for (const std::string& line : lines) {
    std::uint64_t size = 0;
    if (key.size() - at < sizeof size) return false;
    std::memcpy(&size, key.data() + at, sizeof size);
    at += sizeof size;
    if (size != line.size() || key.size() - at < size || key.compare(at, size, line) != 0)
      return false;
    at += size;
  }
  return at == key.size();
}

template <std::size_t N>
struct WordsHash {
  std::size_t operator()(const std::array<std::uint64_t, N>& words) const {
    std::uint64_t h = 0;
    for (const std::uint64_t w : words) h = mix(h, w);
    return static_cast<std::size_t>(h ^ (h >> 29));
  }
};

constexpr std::uint32_t kNoRule = ~std::uint32_t{0};

// One part's lists with their atoms as the part's own rule numbers.
class PartReader {
 public:
  struct Atom {
    bool starts_group = false;
    std::uint32_t rule = kNoRule;  // kNoRule: never holds
  };
  struct Local {
    std::vector<Atom> atoms;
    std::vector<std::uint32_t> signal;
  };

  void add(const ListNeeds& needs) {
    add_list('e', needs.entry);
    add_list('x', needs.short_entry);
    add_list('x', needs.exit);
    add_list('x', needs.short_exit);
    for (const std::uint64_t period : needs.atr_periods)
      if (std::find(atr_periods.begin(), atr_periods.end(), period) == atr_periods.end())
        atr_periods.push_back(period);
  }

  // Each list once, with its hash and key; `local` beside it.
  std::vector<PreparedLists::List> lists;
  std::vector<Local> local;
  // The part's rules, each key once, numbered in the order first read.
  std::vector<Rule> rules;
  std::vector<std::uint64_t> atr_periods;

  // Forgets what only reading needed.
  void release() {
    ids_ = {};
    lines_ = {};
    rule_ids_ = {};
    local = {};
  }

 private:
  struct Line {
    std::vector<std::pair<ConditionConnector, std::uint32_t>> atoms;
    bool signal_read = false;
    std::uint32_t signal = kNoRule;
  };

  void add_list(char role, std::span<const std::string> lines) {
    if (lines.empty()) return;
    make_key(key_, role, lines);
    if (!ids_.try_emplace(key_, static_cast<std::uint32_t>(lists.size())).second) return;
    PreparedLists::List list;
    list.hash = lines_hash(role, lines);
    list.key = key_;
    Local atoms;
    for (const std::string& text : lines) {
      Line& line = line_of(text);
      for (const auto& [connector, rule] : line.atoms)
        atoms.atoms.push_back(
            Atom{!atoms.atoms.empty() && connector == ConditionConnector::kOr, rule});
      if (role != 'e') continue;
      if (!line.signal_read) {
        line.signal_read = true;
        if (const std::optional<Rule> pair = line_signal_rule(text)) line.signal = rule_id(*pair);
      }
      if (line.signal != kNoRule) atoms.signal.push_back(line.signal);
    }
    lists.push_back(std::move(list));
    local.push_back(std::move(atoms));
  }

  Line& line_of(const std::string& text) {
    const auto [it, added] = lines_.try_emplace(text);
    if (added) {
      read_.clear();
      line_rules(text, read_);
      for (const LineRule& atom : read_)
        it->second.atoms.emplace_back(
            atom.connector, atom.rule.kind == RuleKind::kFalse ? kNoRule : rule_id(atom.rule));
    }
    return it->second;
  }

  std::uint32_t rule_id(const Rule& rule) {
    const auto [it, added] = rule_ids_.try_emplace(answer_words(rule_key(rule)),
                                                   static_cast<std::uint32_t>(rules.size()));
    if (added) rules.push_back(rule);
    return it->second;
  }

  std::string key_;
  std::unordered_map<std::string, std::uint32_t> ids_;
  std::unordered_map<std::string, Line> lines_;
  std::unordered_map<AnswerWords, std::uint32_t, WordsHash<16>> rule_ids_;
  std::vector<LineRule> read_;
};

// Kinds of work done one after another by several threads, each task handed
// out once: a thread that finds no task of a kind left waits until all of
// them are done (the next kind reads what they computed), then takes tasks
// of the next kind.
class Stages {
 public:
  explicit Stages(std::size_t kinds) : stages_(kinds) {}

  // REQUIRES: before any thread reaches the kind: at the start, or from a
  // task of an earlier kind.
  void set_count(std::size_t kind, std::size_t count) { stages_[kind].count = count; }

  // work(kind, task) for the tasks this thread takes; after a task threw,
  // every thread stops at the end of its task.
  template <class Work>
  void run(const Work& work) {
    for (std::size_t s = 0; s < stages_.size(); ++s) {
      Stage& stage = stages_[s];
      for (std::size_t k = stage.next++; k < stage.count; k = stage.next++) {
        if (failed_.load(std::memory_order_relaxed)) return;
        try {
          work(s, k);
        } catch (...) {
          const std::lock_guard lock(mutex_);
          if (!failure_) failure_ = std::current_exception();
          failed_ = true;
          return;
        }
        stage.done.fetch_add(1, std::memory_order_release);
      }
      while (stage.done.load(std::memory_order_acquire) < stage.count) {
        if (failed_.load(std::memory_order_relaxed)) return;
        std::this_thread::yield();
      }
    }
  }

  // What a task threw first, rethrown. REQUIRES: every thread has returned.
  void rethrow() const {
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  struct alignas(64) Stage {
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> done{0};
    std::size_t count = 0;
  };
  std::vector<Stage> stages_;
  std::atomic<bool> failed_{false};
  std::mutex mutex_;
  std::exception_ptr failure_;
};

// A guess of the series' cost (about microseconds per 100,000 bars on one
// core, mapping its pages included), for handing out the longest first:
// the run forms read a window of the period per bar (an RSI two, and it
// divides), the prefix recursions one bar, the rest compute every bar
// afresh.
double series_cost(const SeriesSpec& s) {
  const double window = static_cast<double>(s.period + s.second_period + s.third_period + 1);
  switch (s.kind) {
    case SeriesKind::kEma:
      return 450.0 + 4.0 * window;
    case SeriesKind::kRsi:
      return 1150.0 + 35.0 * window;
    case SeriesKind::kSma:
    case SeriesKind::kVolumeSma:
    case SeriesKind::kAtr:
      return 550.0 + 15.0 * window;
    case SeriesKind::kRma:
    case SeriesKind::kVwap:
    case SeriesKind::kObv:
      return 400.0;
    default:
      return 400.0 + 50.0 * window;
  }
}

bool is_crossing(RuleKind kind) {
  return kind == RuleKind::kCrossAbove || kind == RuleKind::kCrossBelow;
}

// What the parts read, merged: each rule, series and column once.
struct Merged {
  std::vector<Rule> rules;
  std::vector<std::vector<std::uint32_t>> global;  // per part: its rule numbers' here
  std::vector<SeriesKind> columns;                 // one kind per column read
  std::vector<SeriesSpec> series;                  // the longest first
  // Rules computed together: a crossing and the other direction of its
  // pair, or a rule and kNoRule.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> tasks;
  std::vector<std::uint64_t> atr_periods;
  // Per rule, the places in `series` of the series it reads (kNoRule: none).
  std::vector<std::array<std::uint32_t, 2>> reads;
  std::vector<const double*> values;          // per series, once computed
  std::vector<const std::uint64_t*> answers;  // per rule
};

void merge(std::vector<PartReader>& parts, const SharedSeries& store, std::size_t threads,
           Merged& m) {
  std::unordered_map<AnswerWords, std::uint32_t, WordsHash<16>> ids;
  m.global.resize(parts.size());
  for (std::size_t p = 0; p < parts.size(); ++p) {
    for (const Rule& rule : parts[p].rules) {
      const auto [it, added] =
          ids.try_emplace(answer_words(rule_key(rule)), static_cast<std::uint32_t>(m.rules.size()));
      if (added) m.rules.push_back(rule);
      m.global[p].push_back(it->second);
    }
    for (const std::uint64_t period : parts[p].atr_periods)
      if (std::find(m.atr_periods.begin(), m.atr_periods.end(), period) == m.atr_periods.end())
        m.atr_periods.push_back(period);
  }
  m.answers.assign(m.rules.size(), nullptr);

  std::vector<SeriesSpec> all;
  for (const Rule& rule : m.rules) rule_series(rule, all);
  for (const std::uint64_t period : m.atr_periods)
    all.push_back(SeriesSpec{SeriesKind::kAtr, period});
  std::unordered_set<SeriesWords, WordsHash<7>> seen;
  std::vector<int> columns;
  for (const SeriesSpec& spec : all) {
    if (!seen.insert(series_words(spec)).second) continue;
    m.series.push_back(spec);
    const int column = store.column_of(spec.kind);
    if (column != 0 && std::find(columns.begin(), columns.end(), column) == columns.end()) {
      columns.push_back(column);
      m.columns.push_back(spec.kind);
    }
  }
  std::stable_sort(m.series.begin(), m.series.end(), [](const SeriesSpec& a, const SeriesSpec& b) {
    return series_cost(a) > series_cost(b);
  });
  // The columns are built by the first tasks of the series' turn: the
  // series that read one are not among the tasks taken beside them.
  const auto free =
      std::stable_partition(m.series.begin(), m.series.end(),
                            [&](const SeriesSpec& s) { return store.column_of(s.kind) == 0; });
  const std::size_t beside = std::min<std::size_t>(threads, free - m.series.begin());
  std::rotate(m.series.begin() + beside, free, m.series.end());
  std::stable_sort(
      m.series.begin() + beside, m.series.end(),
      [](const SeriesSpec& a, const SeriesSpec& b) { return series_cost(a) > series_cost(b); });
  m.values.assign(m.series.size(), nullptr);
  std::unordered_map<SeriesWords, std::uint32_t, WordsHash<7>> places;
  for (std::uint32_t k = 0; k < m.series.size(); ++k) places.emplace(series_words(m.series[k]), k);
  std::vector<SeriesSpec> used;
  for (const Rule& rule : m.rules) {
    used.clear();
    rule_series(rule, used);
    std::array<std::uint32_t, 2> reads{kNoRule, kNoRule};
    for (std::size_t k = 0; k < used.size(); ++k) reads[k] = places.at(series_words(used[k]));
    m.reads.push_back(reads);
  }

  // The task of a crossing waiting for the other direction of its pair, by
  // the pair (each direction of a pair is one rule key).
  using PairWords = std::array<std::uint64_t, 14>;
  std::unordered_map<PairWords, std::size_t, WordsHash<14>> waiting;
  for (std::uint32_t r = 0; r < m.rules.size(); ++r) {
    const Rule& rule = m.rules[r];
    if (is_crossing(rule.kind)) {
      PairWords pair;
      const SeriesWords a = series_words(rule.a);
      const SeriesWords b = series_words(rule.b);
      std::copy(a.begin(), a.end(), pair.begin());
      std::copy(b.begin(), b.end(), pair.begin() + 7);
      const auto [it, added] = waiting.try_emplace(pair, m.tasks.size());
      if (!added) {
        auto& task = m.tasks[it->second];
        task = rule.kind == RuleKind::kCrossBelow ? std::pair{task.first, r}
                                                  : std::pair{r, task.first};
        waiting.erase(it);
        continue;
      }
    }
    m.tasks.emplace_back(r, kNoRule);
  }
}

}  // namespace

const PreparedLists::List* PreparedLists::find(char role,
                                               std::span<const std::string> lines) const {
  static const List kEmpty;
  if (lines.empty()) return &kEmpty;
  if (mask_ == 0) return nullptr;
  const std::uint64_t h = lines_hash(role, lines);
  for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
    const std::uint64_t v = slots_[i].load(std::memory_order_relaxed);
    if (v == 0) return nullptr;
    const List& list = parts_[(v >> 32) - 1][v & 0xFFFFFFFFu];
    if (list.hash == h && same_key(list.key, role, lines)) return &list;
  }
}

std::unique_ptr<PreparedLists> prepare_lists(SharedSeries& store, std::size_t count,
                                             const NeedsFn& needs, std::size_t threads) {
  auto out = std::make_unique<PreparedLists>();
  if (count == 0) return out;
  threads = std::clamp<std::size_t>(threads, 1, count);
  // Each thread reads with its own reader, so that it reads each line once.
  std::vector<PartReader> parts(threads);
  Merged m;
  const Bars bars = store.bars();
  const std::size_t words = (bars.size() + 63) / 64;
  // Plans a reading task takes.
  constexpr std::size_t kPlansPerTask = 16;

  enum Stage : std::size_t {
    kRead,
    kMerge,
    kSeries,  // the columns first
    kAnswers,
    kLists,
    kStageCount
  };
  Stages stages(kStageCount);
  stages.set_count(kRead, (count + kPlansPerTask - 1) / kPlansPerTask);
  stages.set_count(kMerge, 1);

  const auto read = [&](std::size_t task, PartReader& reader) {
    const std::function<void(const ListNeeds&)> use = [&reader](const ListNeeds& n) {
      reader.add(n);
    };
    for (std::size_t k = task * kPlansPerTask; k < std::min(count, (task + 1) * kPlansPerTask); ++k)
      needs(k, use);
  };
  const auto after_read = [&] {
    merge(parts, store, threads, m);
    std::size_t lists = 0;
    out->parts_.resize(parts.size());
    for (std::size_t p = 0; p < parts.size(); ++p) {
      lists += parts[p].lists.size();
      out->parts_[p] = std::move(parts[p].lists);
    }
    std::size_t slots = 16;
    while (slots < 2 * lists) slots *= 2;
    out->slots_.reset(new std::atomic<std::uint64_t>[slots]);
    for (std::size_t k = 0; k < slots; ++k) out->slots_[k].store(0, std::memory_order_relaxed);
    out->mask_ = slots - 1;
    stages.set_count(kSeries, m.columns.size() + m.series.size());
    stages.set_count(kAnswers, m.tasks.size());
    stages.set_count(kLists, parts.size());
  };
  // A rule's answers, or both directions of a crossing together.
  const auto answer = [&](std::size_t task) {
    const auto [first, second] = m.tasks[task];
    const Rule& rule = m.rules[first];
    const auto [ia, ib] = m.reads[first];
    const double* a = ia == kNoRule ? nullptr : m.values[ia];
    const double* b = ib == kNoRule ? nullptr : m.values[ib];
    if (second == kNoRule) {
      m.answers[first] = store.answers(rule_key(rule), [&](std::uint64_t* bits) {
        rule_answers(rule, bars, a, b, bits, 0, words);
      });
      return;
    }
    // The crossing above, then below, of the same series.
    std::vector<std::uint64_t> below(words);
    bool both = false;
    m.answers[first] = store.answers(rule_key(rule), [&](std::uint64_t* bits) {
      crossing_answers(a, b, bars.size(), bits, below.data(), 0, words);
      both = true;
    });
    const Rule& other = m.rules[second];
    m.answers[second] = store.answers(rule_key(other), [&](std::uint64_t* bits) {
      if (both) {
        std::copy_n(below.data(), words, bits);
      } else {
        rule_answers(other, bars, a, b, bits, 0, words);
      }
    });
  };
  const auto publish = [&](std::size_t part) {
    std::vector<PreparedLists::List>& lists = out->parts_[part];
    const std::vector<std::uint32_t>& global = m.global[part];
    const auto answers_of = [&](std::uint32_t rule) {
      return rule == kNoRule ? nullptr : m.answers[global[rule]];
    };
    for (std::size_t l = 0; l < lists.size(); ++l) {
      PreparedLists::List& list = lists[l];
      for (const PartReader::Atom& atom : parts[part].local[l].atoms)
        list.atoms.push_back(AnswerAtom{atom.starts_group, answers_of(atom.rule)});
      for (const std::uint32_t rule : parts[part].local[l].signal)
        list.signal.push_back(answers_of(rule));
      // Another part may hold the same list: the first in its slot serves.
      const std::uint64_t mine = (static_cast<std::uint64_t>(part) + 1) << 32 | l;
      for (std::size_t i = list.hash & out->mask_;; i = (i + 1) & out->mask_) {
        std::uint64_t v = 0;
        if (out->slots_[i].compare_exchange_strong(v, mine, std::memory_order_relaxed)) break;
        const PreparedLists::List& other = out->parts_[(v >> 32) - 1][v & 0xFFFFFFFFu];
        if (other.hash == list.hash && other.key == list.key) break;
      }
    }
    parts[part].release();
  };

  run_parts(threads, [&](std::size_t self) {
    stages.run([&](std::size_t stage, std::size_t k) {
      switch (stage) {
        case kRead:
          return read(k, parts[self]);
        case kMerge:
          return after_read();
        case kSeries:
          if (k < m.columns.size()) return store.prepare_column(m.columns[k]);
          k -= m.columns.size();
          m.values[k] = store.values(m.series[k]);
          return;
        case kAnswers:
          return answer(k);
        case kLists:
          return publish(k);
        default:
          return;
      }
    });
  });
  stages.rethrow();
  for (const std::uint64_t period : m.atr_periods)
    out->atrs_.emplace_back(period, store.values(SeriesSpec{SeriesKind::kAtr, period}));
  return out;
}

}  // namespace lorvic::detail
