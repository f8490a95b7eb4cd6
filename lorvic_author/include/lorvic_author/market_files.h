// The bars files of a run over several markets as the command line names
// them: `--bars PATH` (the symbol is the file name without its extension),
// `--bars NAME=PATH`, and `--bars-list FILE` (one of those a line; blank
// lines skipped; paths relative to the current directory).
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lorvic_author/markets_document.h"

namespace lorvic_author {

struct MarketFile {
  std::string symbol;
  std::string path;
};

// One --bars value: NAME=PATH when the text holds a `=` with a name before
// it that holds no `/`; otherwise a path, named by its file name less the
// extension.
[[nodiscard]] MarketFile market_file(std::string_view text);

// The files of `bars` and then those of `list`, in that order; refused when
// two share a symbol (naming both files), a symbol is empty or not UTF-8,
// or the list cannot be read.
[[nodiscard]] std::expected<std::vector<MarketFile>, std::string> market_files(
    const std::vector<std::string>& bars, const std::optional<std::string>& list);

// The checks market_files makes of the files it names.
[[nodiscard]] std::expected<void, std::string> check_market_files(
    const std::vector<MarketFile>& files);

// The markets of `symbols` to check, each with its file among `files`: every
// one, or those `only` names ("A,B"); refused when a market has no file, or a
// file or a name of `only` no market.
[[nodiscard]] std::expected<std::vector<std::pair<std::size_t, std::string>>, std::string>
files_of_markets(const std::vector<MarketFile>& files, std::span<const SymbolInput> symbols,
                 const std::optional<std::string>& only);

}  // namespace lorvic_author
