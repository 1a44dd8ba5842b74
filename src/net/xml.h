// Streaming XML reading over expat, for every XML a peer sends (UPnP descriptions, SOAP
// answers, the lookup service's XML).
//
// A reader sees the document as events and keeps only what it uses, so what a document
// costs does not grow with its size: no tree is built. Every parser made here
//   - reads no external entity and no external DTD subset (expat loads none unless asked);
//   - refuses a document whose DOCTYPE declares an entity (kEntityDeclared): nothing can
//     multiply the input (billion laughs), in text or in attribute values; the predefined
//     entities and character references are decoded as usual, and a reference to an
//     entity no declaration read reaches the reader as its raw text
//     (Reader::OnEntityReference);
//   - holds at most about 2 × kMaxTokenBytes of input unreported: a longer token fails
//     the document;
//   - holds at most kMaxParserBytes of heap, names included: a document that needs more
//     fails (syntaxError() says so);
//   - stops at the first element past kMaxDepth open elements or past kMaxElements
//     elements (State::kCapped): the document reads as if it ended there, and what comes
//     after it is neither read nor checked.
// Element names are as written ("s:Envelope"); UPnP documents may use any prefix or a
// default namespace, so readers match local names and look a namespace up in the
// declarations of the element that needs one (NamespaceIn).
//
// Thread-safety: a StreamParser belongs to the thread that feeds it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrelix::net::xml {

// Elements open at once. UPnP descriptions nest about 10 deep (20 with embedded devices
// at their depth cap), SOAP answers 4, the lookup answers 3.
inline constexpr int kMaxDepth = 64;
// Elements read from one document. A real gateway's description has a few hundred, a SOAP
// answer under twenty; a 1 MiB body of "<a/>" would hold 260,000.
inline constexpr std::size_t kMaxElements = 8192;
// Longest single token (a start tag with its attributes, a comment, a DOCTYPE): expat holds
// a token whole until it ends, so a longer one makes the document malformed, and reading
// ends once 2 × this much is held unreported. Text is reported as it arrives and has no
// such limit. Real tokens are under 1 KiB.
inline constexpr std::size_t kMaxTokenBytes = 64 * 1024;

// Heap one parser may hold: its input buffer, and the element and attribute names it has
// met, which expat keeps until the document ends (a 1 MiB body of distinct attribute names
// held 6 MiB). A document that needs more fails; a real description needs under 100 KiB.
// A parser whose token cap is raised may hold 8 times that cap instead.
inline constexpr std::size_t kMaxParserBytes = std::size_t{1} << 20;
// StreamParser::errorCode() of a document refused for declaring an entity.
inline constexpr int kEntityDeclared = -1;

// The heap of one parser, counted by the allocator it gives expat.
struct ParserHeap {
  std::size_t used = 0;
  std::size_t cap = 0;
  bool refused = false;  // an allocation past the cap was refused
};

// "Envelope" for "s:Envelope".
std::string_view LocalName(std::string_view name);

// The namespace URI that the prefix of `name` (or the default namespace) maps to through
// the declarations among `attrs` (expat's null-ended list of name and value pairs); empty
// when none of them declares it.
std::string NamespaceIn(std::string_view name, const char** attrs);

// What a parser reports to; it may call StreamParser::Stop or Fail from any of these.
class Reader {
 public:
  virtual ~Reader() = default;
  // An element opens at `depth` (the root element is at 1).
  virtual void OnStart(int depth, std::string_view name, const char** attrs) = 0;
  // The element open at `depth` closes.
  virtual void OnEnd(int depth) = 0;
  // Character data (text and CDATA) directly inside the element open at `depth`, in
  // pieces of any size.
  virtual void OnText(int depth, std::string_view text) = 0;
  // A reference to an entity that the document's DOCTYPE declares ("&e;"), not expanded.
  virtual void OnEntityReference(int /*depth*/, std::string_view /*raw*/) {}
  // The XML declaration's encoding (empty when it names none).
  virtual void OnDeclaration(std::string_view /*encoding*/) {}
};

class StreamParser {
 public:
  enum class State {
    kReading,  // more input may follow
    kDone,     // the document ended (Finish after a complete document)
    kStopped,  // the reader has what it needs (Stop)
    kCapped,   // a cap was passed; what came before it is what was read
    kFailed,   // not well-formed, or the reader failed it (Fail)
  };

  // `encoding`: the document's encoding when the caller knows it ("UTF-8"); null: from
  // its byte order mark and declaration (UTF-8, UTF-16, ISO-8859-1 and US-ASCII are read).
  // `maxToken`: the token cap; a caller that holds the whole document anyway may raise it
  // to the document's size.
  explicit StreamParser(Reader* reader, const char* encoding = nullptr,
                        std::size_t maxToken = kMaxTokenBytes);
  ~StreamParser();
  StreamParser(const StreamParser&) = delete;
  StreamParser& operator=(const StreamParser&) = delete;

  // Reads the next bytes of the document; false once reading has ended, whatever the
  // cause (later bytes are ignored).
  bool Feed(std::string_view bytes);
  // The input has ended; a document that has not ended by then is not well-formed.
  void Finish();

  // From the reader's callbacks: reading ends here, the reader has what it needs.
  void Stop();
  // From the reader's callbacks: reading ends here with `err`.
  void Fail(base::Error err);

  State state() const { return state_; }
  // kFailed: the reader's error, or an empty error with expat's description in
  // syntaxError() and the byte offset of the fault in errorOffset().
  const base::Error& readerError() const { return readerErr_; }
  const std::string& syntaxError() const { return syntaxErr_; }
  long errorOffset() const { return errorOffset_; }
  // expat's error code (an XML_Error) when the document was not well-formed, or
  // kEntityDeclared; 0 otherwise.
  int errorCode() const { return errorCode_; }
  // Whether expat found a character that starts no token there ("not well-formed").
  bool invalidToken() const;
  // kEntityDeclared: the name of the entity declared (cut at base::kMaxPeerTextBytes).
  const std::string& declaredEntity() const { return declaredEntity_; }
  // Whether an element has opened yet.
  bool sawElement() const { return elements_ > 0; }

 private:
  struct Callbacks;
  void End(State s);
  void TakeSyntaxError();
  void Mark(bool token = true);  // an event: checks its token's length, notes where it ends
  void TokenTooLong(long at);

  Reader* reader_;
  ParserHeap heap_;
  void* parser_ = nullptr;  // an XML_Parser
  State state_ = State::kReading;
  int depth_ = 0;
  std::size_t elements_ = 0;
  base::Error readerErr_;
  std::string syntaxErr_;
  long errorOffset_ = -1;
  int errorCode_ = 0;
  std::string declaredEntity_;
  long maxToken_;
  long fed_ = 0;       // bytes given to expat so far
  long reported_ = 0;  // the end of the last event expat reported
};

// Appends text as it arrives, keeping at most `cap` bytes (the rest of a longer text is
// dropped: a text longer than the cap keeps cap bytes). With `trim`, blanks and line ends
// at either end are left out, as base::Trim would, without holding more than the cap.
class TextField {
 public:
  TextField(std::string* out, std::size_t cap, bool trim) : out_(out), cap_(cap), trim_(trim) {}
  void Append(std::string_view text);

 private:
  std::string* out_;
  std::size_t cap_;
  bool trim_;
  std::string blanks_;  // blanks after the text kept, appended once more text follows
};

}  // namespace kestrelix::net::xml
