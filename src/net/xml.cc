#include "net/xml.h"

#include <expat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "base/strings.h"
#include "base/utf8.h"

namespace kestrelix::net::xml {

namespace {

// expat's allocations are counted against the heap of the parser making them. expat's
// memory functions take no user data, so each call into expat names its parser here; expat
// allocates and frees only inside those calls.
thread_local ParserHeap* t_heap = nullptr;

struct HeapScope {
  explicit HeapScope(ParserHeap* h) : prev(std::exchange(t_heap, h)) {}
  ~HeapScope() { t_heap = prev; }
  HeapScope(const HeapScope&) = delete;
  HeapScope& operator=(const HeapScope&) = delete;
  ParserHeap* prev;
};

// Each block starts with its size, kept in a header that keeps the block's alignment.
constexpr std::size_t kHeader = alignof(std::max_align_t);

std::size_t SizeOf(void* block) {
  std::size_t n = 0;
  std::memcpy(&n, static_cast<unsigned char*>(block) - kHeader, sizeof n);
  return n;
}

// Whether `more` bytes fit the current heap (none is counted outside a parser's call).
bool Fits(std::size_t more) {
  ParserHeap* h = t_heap;
  if (h == nullptr || more <= h->cap - h->used) return true;
  h->refused = true;
  return false;
}

void* HeapMalloc(std::size_t n) {
  if (n > std::numeric_limits<std::size_t>::max() - kHeader || !Fits(n)) return nullptr;
  auto* p = static_cast<unsigned char*>(std::malloc(n + kHeader));
  if (p == nullptr) return nullptr;
  std::memcpy(p, &n, sizeof n);
  if (t_heap != nullptr) t_heap->used += n;
  return p + kHeader;
}

void HeapFree(void* block) {
  if (block == nullptr) return;
  const std::size_t n = SizeOf(block);
  if (t_heap != nullptr) t_heap->used -= std::min(n, t_heap->used);
  std::free(static_cast<unsigned char*>(block) - kHeader);
}

void* HeapRealloc(void* block, std::size_t n) {
  if (block == nullptr) return HeapMalloc(n);
  const std::size_t old = SizeOf(block);
  if (n > std::numeric_limits<std::size_t>::max() - kHeader) return nullptr;
  if (n > old && !Fits(n - old)) return nullptr;
  auto* p = static_cast<unsigned char*>(
      std::realloc(static_cast<unsigned char*>(block) - kHeader, n + kHeader));
  if (p == nullptr) return nullptr;
  std::memcpy(p, &n, sizeof n);
  if (t_heap != nullptr) t_heap->used = t_heap->used - std::min(old, t_heap->used) + n;
  return p + kHeader;
}

const XML_Memory_Handling_Suite kCountedHeap = {&HeapMalloc, &HeapRealloc, &HeapFree};

}  // namespace

std::string_view LocalName(std::string_view name) {
  const std::size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

std::string NamespaceIn(std::string_view name, const char** attrs) {
  const std::size_t colon = name.find(':');
  std::string want = "xmlns";
  if (colon != std::string_view::npos) {
    want += ':';
    want += name.substr(0, colon);
  }
  // Bounded by the element's attributes, which expat has already read whole.
  for (const char** a = attrs; a != nullptr && a[0] != nullptr; a += 2) {
    if (want == a[0]) return a[1];
  }
  return {};
}

// expat's handlers: each turns one event into the reader's, unless reading has ended (expat
// may still report an event or two after XML_StopParser).
struct StreamParser::Callbacks {
  static StreamParser* Self(void* p) { return static_cast<StreamParser*>(p); }

  static void Start(void* p, const XML_Char* name, const XML_Char** attrs) {
    StreamParser* s = Self(p);
    if (s->state_ != State::kReading) return;
    s->Mark();
    if (s->state_ != State::kReading) return;
    ++s->depth_;
    ++s->elements_;
    if (s->depth_ > kMaxDepth || s->elements_ > kMaxElements) return s->End(State::kCapped);
    s->reader_->OnStart(s->depth_, name, attrs);
  }

  static void End(void* p, const XML_Char*) {
    StreamParser* s = Self(p);
    if (s->state_ != State::kReading) return;
    s->Mark();
    if (s->state_ != State::kReading) return;
    s->reader_->OnEnd(s->depth_);
    --s->depth_;
  }

  static void Text(void* p, const XML_Char* text, int len) {
    StreamParser* s = Self(p);
    if (s->state_ != State::kReading || len <= 0) return;
    s->Mark(/*token=*/false);  // text comes in pieces as it arrives: no token to cap
    s->reader_->OnText(s->depth_, std::string_view(text, static_cast<std::size_t>(len)));
  }

  // Everything no other handler takes: comments, processing instructions, the DOCTYPE, and
  // references to the entities it declares, which setting this handler keeps unexpanded.
  static void Default(void* p, const XML_Char* text, int len) {
    StreamParser* s = Self(p);
    s->Mark();
    if (s->state_ != State::kReading || len <= 0 || s->depth_ == 0 || text[0] != '&') return;
    s->reader_->OnEntityReference(s->depth_, std::string_view(text, static_cast<std::size_t>(len)));
  }

  // Any entity declaration ends reading: no entity is ever expanded.
  static void EntityDeclared(void* p, const XML_Char* name, int, const XML_Char*, int,
                             const XML_Char*, const XML_Char*, const XML_Char*, const XML_Char*) {
    StreamParser* s = Self(p);
    if (s->state_ != State::kReading) return;
    s->errorCode_ = kEntityDeclared;
    s->syntaxErr_ = "entity declarations are not read";
    s->declaredEntity_ = std::string(base::CutUTF8(name != nullptr ? name : ""));
    s->errorOffset_ =
        static_cast<long>(XML_GetCurrentByteIndex(static_cast<XML_Parser>(s->parser_)));
    s->End(State::kFailed);
  }

  static void Declaration(void* p, const XML_Char*, const XML_Char* encoding, int) {
    StreamParser* s = Self(p);
    if (s->state_ != State::kReading) return;
    s->Mark();
    if (s->state_ != State::kReading) return;
    s->reader_->OnDeclaration(encoding != nullptr ? encoding : "");
  }
};

StreamParser::StreamParser(Reader* reader, const char* encoding, std::size_t maxToken)
    : reader_(reader), maxToken_(static_cast<long>(std::max(maxToken, kMaxTokenBytes))) {
  heap_.cap = std::max(kMaxParserBytes, 8 * static_cast<std::size_t>(maxToken_));
  {
    HeapScope scope(&heap_);
    parser_ = XML_ParserCreate_MM(encoding, &kCountedHeap, nullptr);
  }
  auto* p = static_cast<XML_Parser>(parser_);
  if (p == nullptr) {
    readerErr_ = base::Error::New("out of memory");
    state_ = State::kFailed;
    return;
  }
  XML_SetUserData(p, this);
  XML_SetElementHandler(p, &Callbacks::Start, &Callbacks::End);
  XML_SetCharacterDataHandler(p, &Callbacks::Text);
  XML_SetDefaultHandler(p, &Callbacks::Default);
  XML_SetXmlDeclHandler(p, &Callbacks::Declaration);
  XML_SetEntityDeclHandler(p, &Callbacks::EntityDeclared);
  XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
}

StreamParser::~StreamParser() {
  HeapScope scope(&heap_);
  if (parser_ != nullptr) XML_ParserFree(static_cast<XML_Parser>(parser_));
}

void StreamParser::End(State s) {
  if (state_ != State::kReading) return;
  state_ = s;
  XML_StopParser(static_cast<XML_Parser>(parser_), XML_FALSE);
}

void StreamParser::Mark(bool token) {
  if (state_ != State::kReading) return;
  auto* p = static_cast<XML_Parser>(parser_);
  const long at = static_cast<long>(XML_GetCurrentByteIndex(p));
  const long n = XML_GetCurrentByteCount(p);
  if (token && n > maxToken_) return TokenTooLong(at);
  reported_ = std::max(reported_, at + n);
}

void StreamParser::TokenTooLong(long at) {
  errorCode_ = 0;
  syntaxErr_ = "a token longer than " + std::to_string(maxToken_) + " bytes";
  errorOffset_ = at;
  End(State::kFailed);
}

void StreamParser::Stop() { End(State::kStopped); }

void StreamParser::Fail(base::Error err) {
  if (state_ != State::kReading) return;
  readerErr_ = std::move(err);
  End(State::kFailed);
}

void StreamParser::TakeSyntaxError() {
  auto* p = static_cast<XML_Parser>(parser_);
  const XML_Error code = XML_GetErrorCode(p);
  errorCode_ = static_cast<int>(code);
  const XML_LChar* text = XML_ErrorString(code);
  syntaxErr_ = text != nullptr ? text : "unknown error";
  if (code == XML_ERROR_NO_MEMORY && heap_.refused) {
    syntaxErr_ = "reading it needs more than " + std::to_string(heap_.cap) + " bytes";
  }
  errorOffset_ = static_cast<long>(XML_GetCurrentByteIndex(p));
  state_ = State::kFailed;
}

bool StreamParser::invalidToken() const { return errorCode_ == XML_ERROR_INVALID_TOKEN; }

bool StreamParser::Feed(std::string_view bytes) {
  auto* p = static_cast<XML_Parser>(parser_);
  HeapScope scope(&heap_);
  // In pieces of at most a token's cap, so that what expat holds is checked between them.
  // Bounded by the input's length.
  while (state_ == State::kReading && !bytes.empty()) {
    const std::size_t n = std::min(bytes.size(), static_cast<std::size_t>(maxToken_));
    const XML_Status st = XML_Parse(p, bytes.data(), static_cast<int>(n), XML_FALSE);
    bytes.remove_prefix(n);
    fed_ += static_cast<long>(n);
    if (st == XML_STATUS_ERROR && state_ == State::kReading) TakeSyntaxError();
    if (state_ == State::kReading && fed_ - reported_ > 2 * maxToken_) {
      TokenTooLong(reported_);
    }
  }
  return state_ == State::kReading;
}

void StreamParser::Finish() {
  if (state_ != State::kReading) return;
  auto* p = static_cast<XML_Parser>(parser_);
  HeapScope scope(&heap_);
  if (XML_Parse(p, "", 0, XML_TRUE) == XML_STATUS_ERROR) {
    if (state_ == State::kReading) TakeSyntaxError();
    return;
  }
  if (state_ == State::kReading) state_ = State::kDone;
}

void TextField::Append(std::string_view text) {
  // Bounded by the piece given; what is kept never passes cap_.
  for (std::size_t i = 0; i < text.size();) {
    if (out_->size() >= cap_) return;
    if (!trim_) {
      out_->append(text.substr(i, cap_ - out_->size()));
      return;
    }
    const std::size_t run = text.find_first_not_of(base::kBlanksAndLineEnds, i);
    if (run != i) {  // blanks: dropped at the start, held back in the middle
      const std::size_t end = run == std::string_view::npos ? text.size() : run;
      if (!out_->empty() && blanks_.size() <= cap_) {
        blanks_.append(text.substr(i, std::min(end - i, cap_ + 1 - blanks_.size())));
      }
      i = end;
      continue;
    }
    const std::size_t stop = std::min(text.find_first_of(base::kBlanksAndLineEnds, i), text.size());
    out_->append(blanks_.substr(0, cap_ - out_->size()));
    blanks_.clear();
    out_->append(text.substr(i, std::min(stop - i, cap_ - std::min(cap_, out_->size()))));
    i = stop;
  }
}

}  // namespace kestrelix::net::xml
