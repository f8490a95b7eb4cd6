// The walk-forward document reader on arbitrary bytes: it never crashes,
// every refusal names the document, and a document it accepts whose seal
// holds is exactly the bytes its own figures write again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lorvic_author/walkforward_document.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "walkforward_document_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = lorvic_author::read_walkforward_document("doc", text);
  if (!doc) {
    if (!doc.error().starts_with("doc: ")) fail("a refusal that does not name the document");
    return 0;
  }
  if (lorvic_author::walkforward_seal(doc->value) != doc->seal) return 0;
  if (lorvic_author::walkforward_document_text(doc->result) != text) {
    fail("an accepted, sealed document is not the bytes its figures write");
  }
  return 0;
}
