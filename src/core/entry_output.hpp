#pragma once

// A run entry's output. It begins as the script's text; once the entry joins a history it is
// kept in its document form alone (the JSON string that the status document and the history
// file carry), made once, so that a fetch of a long history copies instead of escaping every
// output again, and the text is not held twice. Asked for, the text is decoded from that form.
// A text that is not valid UTF-8 keeps its bytes instead, which that form would replace.

#include <cstddef>
#include <memory>
#include <string>

namespace planomat {

class EntryOutput {
 public:
  EntryOutput() = default;
  EntryOutput(std::nullptr_t) {}  // NOLINT(google-explicit-constructor): stands for no output
  // The text as the run left it; implicit, as an output was a shared text before.
  EntryOutput(std::shared_ptr<const std::string> text);  // NOLINT(google-explicit-constructor)

  explicit operator bool() const { return state_ != nullptr; }
  // The text; from the document form it is decoded on the first ask and kept from then on.
  const std::string& operator*() const;
  const std::string* operator->() const { return &**this; }

  // The stored form, text or document, as it is shared between copies; null without output.
  const std::string* get() const;

  // The JSON string form with its quotation marks, or null while it has not been made.
  const std::string* documentForm() const;
  // The same output kept in its document form alone; unchanged when that is made already.
  EntryOutput inDocumentForm() const;

  struct State;

 private:
  explicit EntryOutput(std::shared_ptr<const State> state) : state_(std::move(state)) {}

  std::shared_ptr<const State> state_;
};

}  // namespace planomat
