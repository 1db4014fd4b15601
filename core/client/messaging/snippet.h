// Search excerpts made from a message's text in our own code, equal byte for byte to what
// snippet(msg_fts, 0, '<mark>', '</mark>', '…', 12) returns for the same row: the same
// tokenizer (taken from the connection's full-text module), the same choice of window and the
// same marks. A search then reads its chosen rows once, without a second MATCH pass, which
// costs more than the rest of a selective search.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/store/db.h"

namespace client {

class SnippetMaker {
 public:
  // `words`: the words of the search expression in order, each one prefix phrase (`"word"*`).
  static base::Result<SnippetMaker> create(store::Db& db, const std::vector<std::string>& words);

  SnippetMaker(SnippetMaker&&) noexcept;
  SnippetMaker& operator=(SnippetMaker&&) noexcept;
  ~SnippetMaker();

  // The excerpt of `text`, a message the expression matched.
  std::string make(std::string_view text) const;

  // For tests: the tokens make() reads from `text` (byte range, folded bytes), or with
  // `from_tokenizer` those of the full-text tokenizer itself.
  struct DocToken {
    int start = 0;
    int end = 0;
    std::string folded;
    bool operator==(const DocToken&) const = default;
  };
  std::vector<DocToken> tokens(std::string_view text, bool from_tokenizer) const;

 private:
  struct Impl;
  explicit SnippetMaker(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace client
