/*
 * Turns the market arguments of a command into pairs of symbol and path and matches them to the
 * markets of a result. `market_files` splits the arguments and the lines of an optional list file
 * with `market_file`, then hands the joined list to `check_market_files`, so a symbol may not
 * repeat across the two sources either. `files_of_markets` takes such a list later and picks one
 * file per wanted market. It takes the first file whose symbol fits, which is unambiguous only
 * after the uniqueness check.
 */
#include "lorvic_author/market_files.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "canonical_json/reader.h"
#include "lorvic_cuda_engine/bars_file.h"

namespace lorvic_author {

namespace {
constexpr lorvic::InputBound kBarsListBound{"a bars list", 16 * lorvic::kMiB};
}  // namespace

// The text is split at its first `=`, and only if what stands before it is not empty and holds no
// `/`. `ES=data/es.csv` gives the symbol `ES`; `data/a=b.csv` is a plain path, and its symbol is
// the stem `a=b`.
MarketFile market_file(std::string_view text) {
  const std::size_t eq = text.find('=');
  if (eq != std::string_view::npos && eq > 0 &&
      text.substr(0, eq).find('/') == std::string_view::npos) {
    return {std::string(text.substr(0, eq)), std::string(text.substr(eq + 1))};
  }
  return {std::filesystem::path(text).stem().string(), std::string(text)};
}

std::expected<std::vector<MarketFile>, std::string> market_files(
    const std::vector<std::string>& bars, const std::optional<std::string>& list) {
  std::vector<MarketFile> files;
  for (const std::string& b : bars) files.push_back(market_file(b));
  if (list) {
    auto text = lorvic::read_text_file(*list, kBarsListBound);
    if (!text) return std::unexpected(std::move(text.error()));
    std::size_t at = 0;
    while (at < text->size()) {
      std::size_t end = text->find('\n', at);
      // A last line without a line feed still counts: `end` becomes the size, and `end + 1` then
      // ends the loop. Carriage returns before the line feed are cut by one, and empty lines are
      // skipped.
      if (end == std::string::npos) end = text->size();
      std::string_view line(text->data() + at, end - at);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (!line.empty()) files.push_back(market_file(line));
      at = end + 1;
    }
  }
  if (auto checked = check_market_files(files); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return files;
}

std::expected<void, std::string> check_market_files(const std::vector<MarketFile>& files) {
  if (files.empty()) return std::unexpected(std::string("no bars file given"));
  // Maps each symbol to the path that took it first, so the message for a duplicate can name both
  // files.
  std::map<std::string, std::string, std::less<>> seen;
  for (const MarketFile& f : files) {
    if (f.symbol.empty() || f.path.empty()) {
      return std::unexpected("--bars `" + f.symbol + "=" + f.path +
                             "`: a market needs a symbol and a file");
    }
    if (!canonical_json::is_valid_utf8(f.symbol)) {
      return std::unexpected(f.path + ": the symbol is not valid UTF-8");
    }
    const auto [it, fresh] = seen.emplace(f.symbol, f.path);
    if (!fresh) {
      return std::unexpected(f.path + ": symbol `" + f.symbol + "` is already the symbol of " +
                             it->second + " (symbols must be unique; --bars NAME=PATH names one)");
    }
  }
  return {};
}

// Gives, in the order of `symbols`, the position of each chosen market and the path of its file.
std::expected<std::vector<std::pair<std::size_t, std::string>>, std::string> files_of_markets(
    const std::vector<MarketFile>& files, std::span<const SymbolInput> symbols,
    const std::optional<std::string>& only) {
  std::set<std::string, std::less<>> wanted;
  if (only) {
    std::string_view rest = *only;
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      // Empty names are kept: `A,,B` asks for a market with an empty name, while `A,` asks for `A`
      // alone, since nothing is left after the comma.
      wanted.emplace(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  for (const std::string& w : wanted) {
    if (std::none_of(symbols.begin(), symbols.end(),
                     [&](const SymbolInput& s) { return s.symbol == w; })) {
      return std::unexpected("--symbols: the result has no market `" + w + "`");
    }
  }
  std::vector<std::pair<std::size_t, std::string>> out;
  for (std::size_t s = 0; s < symbols.size(); ++s) {
    const std::string& symbol = symbols[s].symbol;
    // An empty set filters nothing, so every market then needs a file.
    if (!wanted.empty() && !wanted.contains(symbol)) continue;
    const auto file = std::find_if(files.begin(), files.end(),
                                   [&](const MarketFile& f) { return f.symbol == symbol; });
    if (file == files.end()) {
      return std::unexpected("no --bars file for market `" + symbol +
                             "` (--bars NAME=PATH names one; --symbols checks fewer)");
    }
    out.emplace_back(s, file->path);
  }
  // Files are matched against all markets of the result, not just the wanted ones: a file for a
  // market that `only` leaves out is accepted, one for an unknown market is refused.
  for (const MarketFile& f : files) {
    if (std::none_of(symbols.begin(), symbols.end(),
                     [&](const SymbolInput& s) { return s.symbol == f.symbol; })) {
      return std::unexpected(f.path + ": the result has no market `" + f.symbol + "`");
    }
  }
  return out;
}

}  // namespace lorvic_author
