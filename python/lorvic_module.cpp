// lorvic._lorvic: the lorvic tool's commands for Python, over the same
// library functions the command line calls. Only values cross here: option
// texts in, the command's output text (or its error message) out; the
// Python package around it turns them into dicts and DataFrames.
//
// Long commands run on a thread of their own while the calling thread, with
// the GIL released between looks, reports progress and checks for signals:
// a KeyboardInterrupt sets the cancel flag the workers read, and the call
// waits for them before raising it.
#include <pybind11/functional.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lorvic_author/commands.h"
#include "lorvic_author/markets.h"
#include "lorvic_author/markets_checks.h"
#include "lorvic_author/markets_report.h"
#include "lorvic_author/merge_command.h"
#include "lorvic_author/report_command.h"
#include "lorvic_author/run_engine.h"
#include "lorvic_author/verify_command.h"
#include "lorvic_author/walkforward.h"
#include "lorvic_cuda_engine/model.h"
#include "lorvic_cuda_engine/parallel.h"
#include "lorvic_cuda_engine/timestamps.h"

namespace py = pybind11;

namespace {

using Column = py::array_t<double, py::array::c_style | py::array::forcecast>;

// The failure of a command, raised as lorvic._lorvic.CommandError and
// turned into the right lorvic.Error subclass by the package.
struct CommandFailure {
  // Plain C++ text with no Python object in it, so a CommandFailure can be thrown and unwound
  // while the GIL is released, or carried over from a worker thread.
  std::string message;
};

// Turns the library's result-or-error value into a return or a throw. The result is taken by value
// so that either the text or the error can be moved out instead of copied.
std::string value_or_throw(lorvic_author::CommandResult result) {
  if (!result) throw CommandFailure{std::move(result.error())};
  return std::move(*result);
}

// Below this many times a part is not worth a thread.
constexpr std::size_t kStampsPerPart = 8192;

// A DatetimeIndex's time as the engine writes times.
std::string iso_of_nanos(std::int64_t ns) {
  // Integer division truncates toward zero, so for times before 1970 both the quotient and the
  // remainder come out zero or negative.
  std::int64_t seconds = ns / 1'000'000'000;
  std::int64_t rest = ns % 1'000'000'000;
  // Keeps the fraction within 0 to 999,999,999 by borrowing one second. For ns = -1 the division
  // gives 0 seconds and -1 rest, which becomes -1 seconds and 999,999,999 nanoseconds, the same
  // instant.
  if (rest < 0) {
    rest += 1'000'000'000;
    --seconds;
  }
  return lorvic::iso_text({seconds, rest});
}

// Bars in memory: five equally long float64 columns (read in place when
// contiguous) and at most one of their times as unix nanoseconds (a
// DatetimeIndex) or as texts.
struct Columns {
  // Each array holds a reference to its numpy buffer, so the memory stays valid as long as this
  // struct does. An input of another dtype or layout is converted into a new array before it gets
  // here.
  Column open;
  Column high;
  Column low;
  Column close;
  Column volume;
  // Takes precedence over `texts`: columns_bars looks at the texts only when this is empty.
  std::optional<py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>> nanos;
  std::optional<std::vector<std::string>> texts;
};

// The bars of `columns`, named `name` in messages: the only copy of the
// prices made, into the engine's bar records. Nanoseconds become ISO 8601
// texts as the engine writes times; texts are taken as a file would hold
// them. It reads the arrays' memory only, so it runs without the GIL (the
// arrays are kept alive by the caller).
lorvic_author::BarsInMemory columns_bars(const std::string& name, const Columns& columns) {
  const Column& open = columns.open;
  const Column& high = columns.high;
  const Column& low = columns.low;
  const Column& close = columns.close;
  const Column& volume = columns.volume;
  const auto& nanos = columns.nanos;
  const auto& texts = columns.texts;
  // size() counts the elements of all dimensions, so n is the bar count only once `open` has
  // passed the one-dimension check below.
  const std::size_t n = static_cast<std::size_t>(open.size());
  for (const Column* c : {&high, &low, &close, &volume}) {
    if (c->ndim() != 1 || static_cast<std::size_t>(c->size()) != n) {
      throw CommandFailure{name +
                           ": the columns open, high, low, close and volume differ in length"};
    }
  }
  // Has to come before unchecked<1>(), which throws an exception of its own on an array with
  // another number of dimensions.
  if (open.ndim() != 1) throw CommandFailure{name + ": the columns must be one-dimensional"};
  lorvic_author::BarsInMemory out;
  out.name = name;
  out.bars.resize(n);
  // These accessors do no bounds checking; the loop below is within range only because all five
  // lengths were compared with n above. They work on raw pointers and touch no reference counts,
  // which is what lets this run without the GIL.
  const auto o = open.unchecked<1>();
  const auto h = high.unchecked<1>();
  const auto l = low.unchecked<1>();
  const auto c = close.unchecked<1>();
  const auto v = volume.unchecked<1>();
  for (std::size_t k = 0; k < n; ++k) {
    const auto i = static_cast<py::ssize_t>(k);
    lorvic::Bar& bar = out.bars[k];
    bar.open = o(i);
    bar.high = h(i);
    bar.low = l(i);
    bar.close = c(i);
    bar.volume = v(i);
  }
  if (nanos) {
    const auto t = nanos->unchecked<1>();
    // The loop over the parts reads t up to n without bounds checks, so a shorter index must be
    // refused here.
    if (static_cast<std::size_t>(t.shape(0)) != n) {
      throw CommandFailure{name + ": the time column and the prices differ in length"};
    }
    // Sized before the parts start, so that each one assigns to its own existing elements and the
    // vector never reallocates under them.
    out.stamps.resize(n);
    // The texts of a long index are written on every core, as a file's
    // bars are read.
    const std::size_t parts =
        std::max<std::size_t>(1, std::min(lorvic_author::default_jobs(), n / kStampsPerPart));
    // The part count is n / 8192 rounded down, capped by default_jobs() and never below 1. With
    // 20,000 stamps that is at most 2 parts; with 5,000 the division gives 0 and the max makes it
    // 1, which also keeps the divisions by `parts` valid.
    lorvic::run_parts(parts, [&](std::size_t p) {
      // The end of part p is computed by the same formula as the start of part p + 1, so the
      // ranges neither overlap nor leave gaps. For n = 20,001 and 2 parts they are 0 to 10,000 and
      // 10,000 to 20,001, each end excluded.
      for (std::size_t k = n * p / parts; k < n * (p + 1) / parts; ++k) {
        out.stamps[k] = iso_of_nanos(t(static_cast<py::ssize_t>(k)));
      }
    });
  } else if (texts) {
    if (texts->size() != n) {
      throw CommandFailure{name + ": the time column and the prices differ in length"};
    }
    // Copied, not moved: the Columns belong to a Python object that may be passed to further
    // commands. Without nanos or texts the stamps stay empty.
    out.stamps = *texts;
  }
  return out;
}

// columns_bars with the GIL released; nothing without columns (the bars
// are read from a file).
std::optional<lorvic_author::BarsInMemory> bars_of(const std::string& name,
                                                   const std::optional<Columns>& columns) {
  // An empty result is the signal that run and backtest test to choose the command that reads the
  // file.
  if (!columns) return std::nullopt;
  py::gil_scoped_release release;
  return columns_bars(name, *columns);
}

// Runs `work` on a thread of its own; meanwhile the calling thread tells
// `progress` (done, total) as it changes and checks for signals every
// few hundredths of a second. A signal's exception (KeyboardInterrupt) sets
// `cancel`, waits for `work` to stop and is raised.
template <typename Work>
auto watched(Work work, const std::optional<py::function>& progress, std::atomic<bool>& cancel,
             std::atomic<std::size_t>& done, std::atomic<std::size_t>& total) -> decltype(work()) {
  using Result = decltype(work());
  // Filled only when `work` returns normally, so Result needs no default constructor.
  std::optional<Result> result;
  // Neither this nor `result` is guarded by the mutex. The worker writes them and the calling
  // thread reads them only after the join, which orders the two.
  std::exception_ptr failure;
  std::mutex mutex;
  std::condition_variable finished;
  bool over = false;
  // The worker captures this frame's locals by reference, so every way out of the function must
  // join it first. Destroying a std::thread that is still joinable would also end the process.
  std::thread worker([&] {
    try {
      result.emplace(work());
    } catch (...) {
      // An exception leaving a thread's function would terminate the process, so it is stored here
      // and rethrown on the calling thread after the join.
      failure = std::current_exception();
    }
    // `over` is set under the mutex so that the change cannot fall between the waiter's test of it
    // and its going to sleep, which would lose the notification.
    std::lock_guard lock(mutex);
    over = true;
    finished.notify_all();
  });
  // Joins without the GIL, so other Python threads keep running while the work winds down. It must
  // be called exactly once on each way out, as a second join would fail.
  const auto wait_end = [&] {
    py::gil_scoped_release release;
    worker.join();
  };
  // The largest size_t stands for "nothing told yet", so even a first count of 0 differs from it
  // and is reported.
  std::size_t told = static_cast<std::size_t>(-1);
  for (;;) {
    {
      // The GIL is given up before the mutex is taken, and the lock, declared later, is released
      // before the GIL is taken back. The calling thread therefore never waits for the GIL while
      // holding the mutex the worker needs to finish.
      py::gil_scoped_release release;
      std::unique_lock lock(mutex);
      // Returns as soon as the worker ends, or after 40 ms to let the loop take a look. The
      // predicate covers spurious wakeups and a worker that ended before the wait began.
      finished.wait_for(lock, std::chrono::milliseconds(40), [&] { return over; });
      if (over) break;
    }
    // Needs the GIL, so it stands outside the block above. Python runs signal handlers only on its
    // main thread; called on another thread, this reports nothing.
    if (PyErr_CheckSignals() != 0) {
      // Set before the join; otherwise the call would sit through the rest of the work before the
      // interrupt could surface.
      cancel = true;
      // Takes the pending Python exception out of the interpreter's error state before wait_end
      // gives up the GIL, and keeps it to be thrown once the worker is gone.
      py::error_already_set raised;
      wait_end();
      throw raised;
    }
    // `done` is read before `total`, the reverse of the order in which watched_text stores them,
    // so a new count is not paired with a total older than its own.
    const std::size_t now = done.load();
    // A total of 0 means the work has not reported yet. An unchanged count is not told again, so a
    // slow step does not call Python every 40 ms.
    if (progress && total.load() != 0 && now != told) {
      told = now;
      try {
        (*progress)(now, total.load());
      } catch (...) {
        // When the progress function itself raises, the work is stopped and joined just as for a
        // signal, and its exception then goes on to the caller.
        cancel = true;
        wait_end();
        throw;
      }
    }
  }
  wait_end();
  // A failure of the work is raised before the last progress call, so a failed command does not
  // report a final count.
  if (failure) std::rethrow_exception(failure);
  // Tells the last count if the loop missed it. If 90 of 100 was told at one look and the work
  // finished within the next 40 ms, the loop broke without telling 100. The worker is already
  // joined, so an exception from this call can simply propagate.
  if (progress && total.load() != 0 && done.load() != told) (*progress)(done.load(), total.load());
  // The optional holds a value here, since the worker fills either `result` or `failure` and the
  // latter was just ruled out.
  return std::move(*result);
}

// Gathers the options for reading bars in one place for the commands below. The texts go on
// unparsed, and an absent one stays absent.
lorvic_author::BarsArgs bars_args(bool sort, const std::optional<std::string>& date_format,
                                  const std::optional<std::string>& epoch_unit) {
  lorvic_author::BarsArgs read;
  read.sort = sort;
  read.date_format = date_format;
  read.epoch_unit = epoch_unit;
  return read;
}

// The bindings of run and run_markets fill this by position, and many neighbours share a type. A
// reordered or inserted field can still compile there while values land in the wrong place, so
// change both initializers along with it.
struct RunOptions {
  std::string script;
  std::string universe;
  std::optional<std::string> range;
  std::optional<std::string> fee_bps;
  std::optional<std::string> jobs;
  std::optional<std::string> objective;
  std::optional<std::string> holdout;
  bool holdout_all = false;
  std::optional<std::string> pbo;
  bool unordered = false;
  bool sort = false;
  std::optional<std::string> date_format;
  std::optional<std::string> epoch_unit;
  std::string format = "json";
  std::optional<std::string> top;
};

lorvic_author::RunArgs run_args(const RunOptions& o, const std::string& bars_path) {
  lorvic_author::RunArgs a;
  a.script_path = o.script;
  a.bars_path = bars_path;
  a.universe = o.universe;
  a.range = o.range;
  a.fee_bps = o.fee_bps;
  // The format becomes two flags: "table" sets this one, "csv" the next, and any other text,
  // "json" included, leaves both false.
  a.table = o.format == "table";
  a.csv = o.format == "csv";
  a.unordered = o.unordered;
  a.jobs = o.jobs;
  a.top = o.top;
  a.read = bars_args(o.sort, o.date_format, o.epoch_unit);
  a.objective = o.objective;
  a.holdout = o.holdout;
  a.holdout_all = o.holdout_all;
  a.pbo = o.pbo;
  return a;
}

// A long command's text: `work` told where to report progress and what
// to read for a stop, run under watched.
template <typename Work>
std::string watched_text(Work work, const std::optional<py::function>& progress) {
  // The flag and the counters live on this frame while the worker uses them. That holds because
  // watched joins the worker before it returns or throws.
  std::atomic<bool> cancel{false};
  std::atomic<std::size_t> done{0};
  std::atomic<std::size_t> total{0};
  const lorvic_author::ProgressFn tell = [&](std::size_t d, std::size_t t) {
    // The total is stored first so that a reader who sees the new count also sees a total at least
    // as new. This runs on the work's side and touches only atomics, so it needs no GIL; Python is
    // called from watched alone.
    total = t;
    done = d;
  };
  // A command's error comes back as a value through watched and becomes a CommandFailure here, on
  // the calling thread.
  return value_or_throw(
      watched([&] { return work(tell, &cancel); }, progress, cancel, done, total));
}

// One run, from a file (`path`) or from bars in memory.
std::string run(const RunOptions& o, const std::string& path,
                std::optional<lorvic_author::BarsInMemory> bars,
                const std::optional<py::function>& progress) {
  const lorvic_author::RunArgs args = run_args(o, path);
  return watched_text(
      [&](const lorvic_author::ProgressFn& tell, const std::atomic<bool>* cancel) {
        // Moving out of the captured bars is allowed because watched calls the work just once.
        if (bars) return lorvic_author::run_run_on_bars(args, std::move(*bars), tell, cancel);
        return lorvic_author::run_run_command(args, tell, cancel);
      },
      progress);
}

// A run over several markets, each from a file (its path) or from columns,
// copied into bars only when the market's turn comes.
std::string run_markets(const RunOptions& o, const std::optional<std::string>& across,
                        const std::vector<std::string>& symbols,
                        const std::vector<std::string>& paths,
                        const std::vector<std::optional<Columns>>& columns,
                        const std::optional<py::function>& progress) {
  lorvic_author::MarketsArgs args;
  // The shared arguments carry an empty bars path, as each market brings its own source below.
  args.run = run_args(o, "");
  args.across = across;
  std::vector<lorvic_author::MarketSource> markets;
  for (std::size_t s = 0; s < symbols.size(); ++s) {
    // A `paths` list shorter than `symbols` gives the remaining markets an empty path instead of
    // reading past its end.
    lorvic_author::MarketSource m{symbols[s], s < paths.size() ? paths[s] : "", {}};
    if (s < columns.size() && columns[s]) {
      // Points into the caller's vector without copying the arrays. The vector is not changed
      // during the call and outlives it, and watched_text does not return before the worker is
      // done.
      const Columns* c = &*columns[s];
      // Pointer and symbol are captured by value because the loop's variables are gone when this
      // is called. It may run on the worker without the GIL, which columns_bars permits.
      m.bars = [c,
                symbol = symbols[s]]() -> std::expected<lorvic_author::BarsInMemory, std::string> {
        // The function's type reports failure as a value, so the exception is turned into its
        // message here and reaches the library as an ordinary error.
        try {
          return columns_bars(symbol, *c);
        } catch (const CommandFailure& e) {
          return std::unexpected(e.message);
        }
      };
    }
    markets.push_back(std::move(m));
  }
  return watched_text(
      [&](const lorvic_author::ProgressFn& tell, const std::atomic<bool>* cancel) {
        return lorvic_author::run_markets_on_bars(args, markets, tell, cancel);
      },
      progress);
}

}  // namespace

PYBIND11_MODULE(_lorvic, m) {
  m.doc() = "The lorvic tool's commands over the engine; use the lorvic package around it.";
  // Static so that the translator below can reach it: pybind11 takes the translator as a plain
  // function pointer, which cannot capture anything.
  static py::exception<CommandFailure> command_error(m, "CommandError");
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      // An exception of another type leaves this function again, and pybind11 passes it to the
      // next registered translator.
      if (p) std::rethrow_exception(p);
    } catch (const CommandFailure& e) {
      PyErr_SetString(command_error.ptr(), e.message.c_str());
    }
  });

  // The constructor's arguments fill the struct in the order of its fields, so the two lists must
  // stay alike. Since matching arrays are not copied, a later change to their contents from Python
  // is seen by the next command that uses the object.
  py::class_<Columns>(m, "Columns")
      .def(py::init<
               Column, Column, Column, Column, Column,
               std::optional<py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>>,
               std::optional<std::vector<std::string>>>(),
           py::arg("open"), py::arg("high"), py::arg("low"), py::arg("close"), py::arg("volume"),
           py::arg("nanos"), py::arg("texts"))
      .def("shares", [](const Columns& c, const py::array& a, std::size_t k) {
        // Whether column k reads `a`'s memory in place.
        const Column* columns[] = {&c.open, &c.high, &c.low, &c.close, &c.volume};
        // The bound on k is tested first, so an index of 5 or more gives false without reading
        // past the table. Comparing the first elements' addresses tells a shared buffer from a
        // converted copy: an integer array cast to float64 has a buffer of its own.
        return k < 5 && columns[k]->data() == a.data();
      });

  m.def("parse", [](const std::string& script) {
    // Arguments are already C++ values here, and the returned string becomes a Python object only
    // after this guard has taken the GIL back. The same holds for the other commands that release
    // it until they return.
    py::gil_scoped_release release;
    return value_or_throw(lorvic_author::run_parse_command(script));
  });
  m.def("explain", [](const std::string& script, bool json) {
    py::gil_scoped_release release;
    return value_or_throw(lorvic_author::run_explain_command(script, json));
  });
  m.def("lint", [](const std::string& script) {
    py::gil_scoped_release release;
    return value_or_throw(lorvic_author::run_lint_command(script));
  });
  m.def("sweep", [](const std::string& script, const std::string& universe,
                    const std::optional<std::string>& range, bool count) {
    py::gil_scoped_release release;
    return value_or_throw(lorvic_author::run_sweep_command({script, universe, range, count}));
  });

  // (metrics JSON, equity CSV, trades CSV, notes); from a file when `bars`
  // is None, its files written to equity_path and trades_path.
  m.def(
      "backtest",
      [](const std::string& script, const std::string& path, const std::optional<Columns>& columns,
         const std::optional<std::string>& fee, const std::optional<std::string>& params,
         bool unordered, bool sort, const std::optional<std::string>& date_format,
         const std::optional<std::string>& epoch_unit,
         const std::optional<std::string>& periods_per_year,
         const std::optional<std::string>& equity_path,
         const std::optional<std::string>& trades_path) {
        std::optional<lorvic_author::BarsInMemory> bars = bars_of(path, columns);
        // The command writes here through the pointer in `args`, so it must outlive the call and
        // is read only afterwards.
        std::vector<std::string> notes;
        lorvic_author::BacktestArgs args{script,
                                         path,
                                         fee,
                                         params,
                                         unordered,
                                         equity_path,
                                         bars_args(sort, date_format, epoch_unit),
                                         periods_per_year,
                                         trades_path,
                                         &notes};
        lorvic_author::BacktestTexts texts;
        {
          // The inner scope ends before make_tuple, which creates Python objects and needs the
          // GIL.
          py::gil_scoped_release release;
          if (bars) {
            auto result = lorvic_author::run_backtest_on_bars(args, std::move(*bars));
            // Written out instead of using value_or_throw because the value here is a set of
            // texts, not a single string.
            if (!result) throw CommandFailure{std::move(result.error())};
            texts = std::move(*result);
          } else {
            // Only the metrics come back as text on this path; the equity and trades entries of
            // the tuple keep their initial state.
            texts.metrics = value_or_throw(lorvic_author::run_backtest_command(args));
          }
        }
        return py::make_tuple(texts.metrics, texts.equity_csv, texts.trades_csv, notes);
      },
      py::arg("script"), py::arg("path"), py::arg("columns"), py::arg("fee_bps"), py::arg("params"),
      py::arg("unordered"), py::arg("sort"), py::arg("date_format"), py::arg("epoch_unit"),
      py::arg("periods_per_year"), py::arg("equity_path"), py::arg("trades_path"));

  m.def(
      "run",
      [](const std::string& script, const std::string& path, const std::optional<Columns>& columns,
         const std::string& universe, const std::optional<std::string>& range,
         const std::optional<std::string>& fee_bps, const std::optional<std::string>& jobs,
         const std::optional<std::string>& objective, const std::optional<std::string>& holdout,
         bool holdout_all, const std::optional<std::string>& pbo, bool unordered, bool sort,
         const std::optional<std::string>& date_format,
         const std::optional<std::string>& epoch_unit, const std::string& format,
         const std::optional<std::string>& top, const std::optional<py::function>& progress) {
        // Positional: the order must follow the fields of RunOptions exactly.
        RunOptions o{script,    universe,    range,       fee_bps, jobs,
                     objective, holdout,     holdout_all, pbo,     unordered,
                     sort,      date_format, epoch_unit,  format,  top};
        // Bars in memory are copied before the worker starts, so length errors are raised at once
        // and before any progress call. `path` serves as their name in messages.
        return run(o, path, bars_of(path, columns), progress);
      },
      py::arg("script"), py::arg("path"), py::arg("columns"), py::arg("universe"), py::arg("range"),
      py::arg("fee_bps"), py::arg("jobs"), py::arg("objective"), py::arg("holdout"),
      py::arg("holdout_all"), py::arg("pbo"), py::arg("unordered"), py::arg("sort"),
      py::arg("date_format"), py::arg("epoch_unit"), py::arg("format"), py::arg("top"),
      py::arg("progress"));

  // The run over several markets: symbols[s]'s bars from columns[s], or
  // from the file paths[s] when that is None.
  m.def(
      "run_markets",
      [](const std::string& script, const std::vector<std::string>& symbols,
         const std::vector<std::string>& paths, const std::vector<std::optional<Columns>>& columns,
         const std::string& universe, const std::optional<std::string>& range,
         const std::optional<std::string>& fee_bps, const std::optional<std::string>& jobs,
         const std::optional<std::string>& objective, const std::optional<std::string>& holdout,
         bool holdout_all, const std::optional<std::string>& pbo, bool unordered, bool sort,
         const std::optional<std::string>& date_format,
         const std::optional<std::string>& epoch_unit, const std::optional<std::string>& across,
         const std::optional<py::function>& progress) {
        // This command has no format or top argument, so both are fixed here; with "json",
        // run_args leaves the table and csv flags false.
        RunOptions o{script,    universe,    range,       fee_bps, jobs,
                     objective, holdout,     holdout_all, pbo,     unordered,
                     sort,      date_format, epoch_unit,  "json",  std::nullopt};
        return run_markets(o, across, symbols, paths, columns, progress);
      },
      py::arg("script"), py::arg("symbols"), py::arg("paths"), py::arg("columns"),
      py::arg("universe"), py::arg("range"), py::arg("fee_bps"), py::arg("jobs"),
      py::arg("objective"), py::arg("holdout"), py::arg("holdout_all"), py::arg("pbo"),
      py::arg("unordered"), py::arg("sort"), py::arg("date_format"), py::arg("epoch_unit"),
      py::arg("across"), py::arg("progress"));

  m.def("merge",
        [](const std::vector<std::string>& shards, bool allow_gaps, const std::string& format,
           const std::optional<std::string>& top, const std::optional<std::string>& script) {
          lorvic_author::MergeArgs args;
          args.shard_paths = shards;
          args.allow_gaps = allow_gaps;
          args.table = format == "table";
          args.csv = format == "csv";
          args.top = top;
          args.script_path = script;
          py::gil_scoped_release release;
          return value_or_throw(lorvic_author::run_merge_command(args));
        });

  // (status, stdout text, stderr text), as `lorvic verify` ends.
  m.def("verify",
        [](const std::string& result, const std::string& script, const std::string& bars,
           bool unordered, bool sort, const std::optional<std::string>& date_format,
           const std::optional<std::string>& epoch_unit, const std::optional<std::string>& sample,
           const std::optional<std::string>& seed, const std::optional<std::string>& jobs,
           bool allow_gaps) {
          // Declared outside the block so that it survives the GIL guard. The outcome is returned
          // as data: a status that reports a mismatch is the caller's to interpret and does not
          // raise CommandError by itself.
          lorvic_author::VerifyOutcome o;
          {
            py::gil_scoped_release release;
            o = lorvic_author::run_verify_command({result, script, bars, unordered,
                                                   bars_args(sort, date_format, epoch_unit), sample,
                                                   seed, jobs, allow_gaps});
          }
          return py::make_tuple(o.status, o.out, o.err);
        });

  m.def("report", [](const std::string& result, const std::string& script, const std::string& bars,
                     const std::string& output, const std::optional<std::string>& x,
                     const std::optional<std::string>& y, bool unordered, bool sort,
                     const std::optional<std::string>& date_format,
                     const std::optional<std::string>& epoch_unit, bool allow_gaps,
                     const std::optional<std::string>& periods_per_year) {
    lorvic_author::ReportArgs args;
    args.result_path = result;
    args.script_path = script;
    args.bars_path = bars;
    args.output_path = output;
    args.x_param = x;
    args.y_param = y;
    args.unordered = unordered;
    args.read = bars_args(sort, date_format, epoch_unit);
    args.allow_gaps = allow_gaps;
    args.periods_per_year = periods_per_year;
    py::gil_scoped_release release;
    return value_or_throw(lorvic_author::run_report_command(args));
  });

  // verify and report of a run over several markets: `bars` are the
  // --bars texts, NAME=PATH each.
  m.def("markets_verify",
        [](const std::string& result, const std::string& script,
           const std::vector<std::string>& bars, const std::optional<std::string>& symbols,
           bool unordered, bool sort, const std::optional<std::string>& date_format,
           const std::optional<std::string>& epoch_unit, const std::optional<std::string>& sample,
           const std::optional<std::string>& seed, const std::optional<std::string>& jobs) {
          lorvic_author::VerifyOutcome o;
          {
            py::gil_scoped_release release;
            // The inner braces follow the same order as in verify above: the single bars path is
            // empty because the NAME=PATH list is passed separately, and the closing false is
            // allow_gaps.
            o = lorvic_author::run_markets_verify(
                {{result, script, "", unordered, bars_args(sort, date_format, epoch_unit), sample,
                  seed, jobs, false},
                 bars,
                 std::nullopt,
                 symbols});
          }
          return py::make_tuple(o.status, o.out, o.err);
        });
  m.def("markets_report", [](const std::string& result, const std::string& script,
                             const std::vector<std::string>& bars, const std::string& output,
                             bool unordered, bool sort,
                             const std::optional<std::string>& date_format,
                             const std::optional<std::string>& epoch_unit) {
    py::gil_scoped_release release;
    return value_or_throw(
        lorvic_author::run_markets_report({result, script, bars, std::nullopt, output, unordered,
                                           bars_args(sort, date_format, epoch_unit)}));
  });

  m.def(
      "walkforward",
      [](const std::string& script, const std::string& bars, const std::string& universe,
         const std::optional<std::string>& train, const std::optional<std::string>& test,
         const std::optional<std::string>& step, bool anchored,
         const std::optional<std::string>& objective, const std::optional<std::string>& fee_bps,
         const std::optional<std::string>& jobs, bool unordered, bool sort,
         const std::optional<std::string>& date_format,
         const std::optional<std::string>& epoch_unit) {
        lorvic_author::WalkforwardArgs args;
        args.script_path = script;
        args.bars_path = bars;
        args.universe = universe;
        args.train = train;
        args.test = test;
        args.step = step;
        args.anchored = anchored;
        args.objective = objective;
        args.fee_bps = fee_bps;
        args.jobs = jobs;
        args.unordered = unordered;
        args.read = bars_args(sort, date_format, epoch_unit);
        // Runs on the calling thread without watched, so there is no progress, and a
        // KeyboardInterrupt is raised only after the command has returned.
        py::gil_scoped_release release;
        return value_or_throw(lorvic_author::run_walkforward_command(args));
      },
      py::arg("script"), py::arg("bars"), py::arg("universe"), py::arg("train"), py::arg("test"),
      py::arg("step"), py::arg("anchored"), py::arg("objective"), py::arg("fee_bps"),
      py::arg("jobs"), py::arg("unordered"), py::arg("sort"), py::arg("date_format"),
      py::arg("epoch_unit"));

  // The same number caps the parts columns_bars uses for writing stamps.
  m.def("default_jobs", &lorvic_author::default_jobs);
  // The engine's ISO 8601 text of each unix nanosecond time.
  m.def("iso_texts",
        [](const py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>& nanos) {
          // Accepts one dimension only; pybind11 raises for any other. Unlike columns_bars, this
          // converts on the calling thread with the GIL held. A value of 1,500,000,000 is passed
          // on as 1 second and 500,000,000 nanoseconds, and an empty array gives an empty list.
          const auto t = nanos.unchecked<1>();
          std::vector<std::string> out;
          out.reserve(static_cast<std::size_t>(t.shape(0)));
          for (py::ssize_t k = 0; k < t.shape(0); ++k) out.push_back(iso_of_nanos(t(k)));
          return out;
        });
}
