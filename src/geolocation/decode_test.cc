/*
 * Feeds literal answer bodies to the two decoders and compares either the decoded record or a
 * fragment of the error text. One table per decoder holds the ordinary cases: a row with an empty
 * error fragment must decode and match its expected fields, while a row with a fragment must fail
 * and its fields are not looked at. Two further tests build large bodies at run time, to pin what
 * happens at extreme nesting and how much of an answer an error may quote. The tests share no
 * state, so their order does not matter.
 */
#include "geolocation/decode.h"

#include <gtest/gtest.h>

#include <string>

#include "base/utf8.h"

namespace kestrelix::geolocation {
namespace {

// Rows fill this by position, so the order of the members is part of what a row means. Members
// after `body` have initialisers, which lets a failing row stop after `err` and the row at the
// nesting bound stop after `code`.
struct JSONCase {
  const char* name;
  std::string body;
  std::string err{};  // substring of the error; empty: success
  std::int64_t code = 0;
  // Country, City and ISP have no column. Covering one takes a new member at the end, which keeps
  // the existing rows valid, and a comparison in the loop below.
  std::string message{}, addr{}, province{};
};

// Pairs of rows pin the limits from both sides. 9223372036854775807 is accepted as a code and the
// next integer is refused. The outer object plus 31 arrays opens 32 levels and passes, while 32
// arrays make 33 and fail. That last row spells out "32 levels", so it has to change together with
// kMaxJSONDepth.
TEST(DecodeBili, Table) {
  const JSONCase cases[] = {
      {"full", R"({"code":0,"message":"0","data":{"addr":"203.0.113.7","country":"中国",
         "province":"浙江","city":"杭州","isp":"电信","latitude":30.1,"zone_id":1}})",
       "", 0, "0", "203.0.113.7", "浙江"},
      {"empty object", "{}", "", 0, "", "", ""},
      {"top-level null", "null", "", 0, "", "", ""},
      {"null members keep defaults", R"({"code":null,"message":null,"data":null})", "", 0, "", "",
       ""},
      {"unknown keys, nested", R"({"x":{"y":[1,2,{"z":null}]},"code":-412,"message":"m"})", "",
       -412, "m", "", ""},
      {"large unsigned code fits", R"({"code":9223372036854775807})", "", INT64_MAX, "", "", ""},
      {"surrounding whitespace", " \r\n{\"code\":1}\n ", "", 1, "", "", ""},
      {"invalid UTF-8 in a string reads as U+FFFD", "{\"data\":{\"province\":\"\xff\"}}", "", 0, "",
       "", "\xEF\xBF\xBD"},
      // RFC 8259 section 8.2: an unpaired surrogate escape reads as U+FFFD, a pair as its
      // character, and an escaped backslash before "u" is text.
      {"lone high surrogate", R"({"data":{"province":"\ud800"}})", "", 0, "", "", "\xEF\xBF\xBD"},
      {"lone low surrogate amid text", R"({"data":{"province":"a\uDC00b"}})", "", 0, "", "",
       "a\xEF\xBF\xBD"
       "b"},
      {"high then high", R"({"data":{"province":"\ud800\ud800"}})", "", 0, "", "",
       "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"high at the end of the text", R"({"message":"\udbff","data":{"province":"x"}})", "", 0,
       "\xEF\xBF\xBD", "", "x"},
      {"low then high", R"({"data":{"province":"\udc00\ud800"}})", "", 0, "", "",
       "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"a pair stays one character", R"({"data":{"province":"\ud83d\ude00"}})", "", 0, "", "",
       "\xF0\x9F\x98\x80"},
      {"escaped backslash before u", R"({"data":{"province":"\\ud800"}})", "", 0, "", "",
       "\\ud800"},
      {"surrogate escape outside a string", R"({"code":\ud800})", "syntax error"},
      {"code as text", R"({"code":"0"})",
       "cannot unmarshal string into field biliApiResponse.code"},
      {"code as fraction", R"({"code":0.5})", "cannot unmarshal number 0.5"},
      {"code beyond int64", R"({"code":9223372036854775808})", "cannot unmarshal number"},
      {"code as bool", R"({"code":false})", "cannot unmarshal bool"},
      {"data as array", R"({"data":[]})", "into field biliApiResponse.data of type biliIPData"},
      {"addr as number", R"({"data":{"addr":1}})", "biliApiResponse.data.addr of type string"},
      {"top-level array", "[]", "cannot unmarshal array"},
      {"not JSON", "<html>blocked</html>", "syntax error"},
      {"empty body", "", "syntax error"},
      {"truncated", R"({"code":0,"data":{"addr":"1.2)", "syntax error"},
      {"trailing data", R"({"code":0} {"code":1})", "syntax error"},
      // Nesting is counted before anything is built: the answer's object is one level.
      {"nesting at the bound",
       "{\"x\":" + std::string(kMaxJSONDepth - 1, '[') + std::string(kMaxJSONDepth - 1, ']') +
           ",\"code\":3}",
       "", 3},
      {"nesting past the bound",
       "{\"x\":" + std::string(kMaxJSONDepth, '[') + std::string(kMaxJSONDepth, ']') + "}",
       "json: arrays and objects nested deeper than 32 levels"},
      {"brackets inside strings do not count",
       "{\"message\":\"" + std::string(100, '[') + "\\\"{\"}", "", 0,
       std::string(100, '[') + "\"{"},
      {"a close bracket first is the parser's to refuse", "]" + std::string(100, '['),
       "syntax error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = decodeBiliResponse(c.body);
    if (!c.err.empty()) {
      // ASSERT leaves the whole test, so a body that decodes against expectation also keeps the
      // later rows from running; the EXPECT lines let them go on.
      ASSERT_TRUE(r.err);
      EXPECT_NE(r.err.text().find(c.err), std::string::npos) << r.err.text();
      // nlohmann::json starts its exception texts with this tag. Error texts must be the decoder's
      // own wording, so the tag may not show through.
      EXPECT_EQ(r.err.text().find("[json.exception"), std::string::npos) << r.err.text();
      continue;
    }
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.value.Code, c.code);
    EXPECT_EQ(r.value.Message, c.message);
    EXPECT_EQ(r.value.Data.Addr, c.addr);
    EXPECT_EQ(r.value.Data.Province, c.province);
  }
}

// A body of brackets nests as deep as it is long. JSON is refused past kMaxJSONDepth before
// a tree is built; the XML reader stops at its nesting cap and keeps what came before.
TEST(Decode, DeepNesting) {
  // The brackets are balanced, so depth is the only reason to refuse the JSON body, which is about
  // a million bytes long.
  constexpr int kDepth = 500000;
  std::string json = "{\"x\":" + std::string(kDepth, '[') + std::string(kDepth, ']') + "}";
  const auto j = decodeBiliResponse(json);
  // The fragment leaves out the number, so this check holds for other values of kMaxJSONDepth.
  EXPECT_NE(j.err.text().find("nested deeper than"), std::string::npos) << j.err.text();

  // `ret` comes before the nested elements, so it has already been read when the reader reaches
  // its cap.
  std::string xml = "<r><ret>ok</ret>";
  // 500000 / 8 gives 62500 nested elements.
  for (int i = 0; i < kDepth / 8; ++i) xml += "<a>";
  for (int i = 0; i < kDepth / 8; ++i) xml += "</a>";
  xml += "</r>";
  const auto x = decodeIP138Response(xml);
  // Stopping at the cap counts as success, unlike the JSON bound, which is an error.
  ASSERT_FALSE(x.err) << x.err.text();
  EXPECT_EQ(x.value.Ret, "ok");
}

// What an error quotes from the answer is cut, however long the answer's token is.
TEST(Decode, ErrorTextsQuoteAtMostACutOfTheAnswer) {
  const std::string longText(300000, 'a');
  // The decoders run while this array is being initialised, so the loop below only inspects
  // finished errors.
  struct Case {
    const char* name;
    base::Error err;
    // `part` shows that the intended error was raised and `tail` shows where the text stops. A
    // long token ends in its own characters, such as "aaaa", with no closing quote or further
    // wording after it; the short token keeps its closing quote.
    std::string part, tail;  // the error holds `part` and ends with `tail`
  } cases[] = {
      {"JSON token", decodeBiliResponse("{\"message\":\"" + longText + "\x01\"}").err,
       "syntax error while parsing value - invalid string: control character", "aaaa"},
      {"JSON token and the expected ones", decodeBiliResponse("\"" + longText).err,
       "syntax error while parsing value - invalid string: missing closing quote", "aaaa"},
      {"JSON number", decodeBiliResponse("{\"code\":1" + std::string(300000, '0') + "e999}").err,
       "number overflow parsing '1000", "0000"},
      // Invalid bytes widen to U+FFFD, and the token may hold the words that follow it.
      {"JSON token that grows and holds the suffix",
       decodeBiliResponse("\"" + std::string(100, '\xff') + "'; expected end of input" +
                          std::string(100, '\xff'))
           .err,
       "missing closing quote; last read: '\"\xEF\xBF\xBD", "\xEF\xBF\xBD"},
      {"JSON short token kept whole", decodeBiliResponse("{\"code\":tru}").err,
       "invalid literal; last read: '", ":tru}'"},
      {"XML entity", decodeIP138Response("<r><ret>&" + longText + ";</ret></r>").err,
       "XML syntax error: invalid character entity &aaa", "aaaa"},
      {"XML encoding",
       decodeIP138Response("<?xml version=\"1.0\" encoding=\"" + longText + "\"?><r/>").err,
       "xml: encoding \"aaa", "\" declared but only UTF-8 is read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string t = c.err.text();
    // Twice the cut leaves room for the decoder's wording around the quoted piece. Failure output
    // is itself limited to 300 bytes, since an uncut text would run to about 300000.
    EXPECT_LE(t.size(), 2 * base::kMaxPeerTextBytes) << t.substr(0, 300);
    EXPECT_EQ(t.find("[json.exception"), std::string::npos);
    EXPECT_NE(t.find(c.part), std::string::npos) << t.substr(0, 300);
    // The sizes are unsigned: with a text shorter than `tail` the subtraction below would wrap and
    // substr would throw, so the test has to end here.
    ASSERT_GE(t.size(), c.tail.size());
    EXPECT_EQ(t.substr(t.size() - c.tail.size()), c.tail) << t;
  }
}

// Filled by position like JSONCase, with `region` straight after `ip`; Country and ISP have no
// column.
struct XMLCase {
  const char* name;
  std::string body;
  std::string err{};  // substring; empty: success
  std::string ret{}, ip{}, region{}, city{}, district{}, zone{};
};

// The repeated-element row shows that overriding works per field, not per `data` element: the
// second `data` sets only the zone, and city "A" from the first one stays. In the text row, " o",
// "k" and "!" join to " ok!", leading space included. The bare ampersand sits in an attribute of
// an element the record does not name and still fails the document.
TEST(DecodeIP138, Table) {
  const XMLCase cases[] = {
      {"full, root name not looked at",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><anything><ret>ok</ret><ip>203.0.113.7</ip>"
       "<data><country>中国</country><region>广东</region><city>深圳</city>"
       "<district>南山</district><isp>联通</isp><zone>518000</zone><extra>x</extra></data>"
       "</anything>",
       "", "ok", "203.0.113.7", "广东", "深圳", "南山", "518000"},
      {"lower-case utf-8 and no prolog",
       "<?xml version='1.0' encoding='utf-8'?><r><ret>ok</ret></r>", "", "ok"},
      {"text keeps spaces, skips nested elements and comments",
       "<r><ret> o<b>zz</b>k<!-- c -->!</ret><ip><![CDATA[1.2.3.4]]></ip></r>", "", " ok!",
       "1.2.3.4"},
      {"namespaced elements and entities", "<r xmlns:a='u'><a:ret>o&amp;k</a:ret></r>", "", "o&k"},
      {"repeated element: the last wins",
       "<r><ret>no</ret><data><city>A</city></data><ret>ok</ret><data><zone>z</zone></data></r>",
       "", "ok", "", "", "A", "", "z"},
      {"absent fields stay empty", "<r/>", ""},
      {"declared GBK", "<?xml version=\"1.0\" encoding=\"GBK\"?><r><ret>ok</ret></r>",
       "encoding \"GBK\""},
      {"invalid UTF-8", "<r><ret>\xc3\x28</ret></r>", "invalid UTF-8"},
      {"not XML", "{\"ret\":\"ok\"}", "EOF"},
      {"empty body", "", "EOF"},
      {"truncated", "<r><ret>ok</ret><data><city>", "XML syntax error"},
      {"mismatched tags", "<r><ret>ok</data></r>", "XML syntax error"},
      {"character references", "<r><ret>&#111;&#x6B;</ret><ip>&lt;&gt;&apos;&quot;</ip></r>", "",
       "ok", "<>'\""},
      // Not well-formed (XML 1.0 sections 2.2 and 4.1), wherever it sits in the document.
      {"undeclared entity", "<r><ret>ok</ret><ip>&nbsp;</ip></r>",
       "invalid character entity &nbsp;"},
      {"entity of the DOCTYPE", "<!DOCTYPE r [<!ENTITY e \"ok\">]><r><ret>&e;</ret></r>",
       "invalid character entity &e;"},
      {"bare ampersand", "<r><ret>ok</ret><x a='b & c'/></r>", "invalid character entity"},
      {"reference to NUL", "<r><ret>o&#0;k</ret></r>", "invalid character entity &#0;"},
      {"control character", "<r><ret>o\x01k</ret></r>", "illegal character code U+0001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = decodeIP138Response(c.body);
    if (!c.err.empty()) {
      ASSERT_TRUE(r.err);
      EXPECT_NE(r.err.text().find(c.err), std::string::npos) << r.err.text();
      continue;
    }
    // The record is compared only once success is certain; the test ends here otherwise.
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.value.Ret, c.ret);
    EXPECT_EQ(r.value.IP, c.ip);
    EXPECT_EQ(r.value.Data.Region, c.region);
    EXPECT_EQ(r.value.Data.City, c.city);
    EXPECT_EQ(r.value.Data.District, c.district);
    EXPECT_EQ(r.value.Data.Zone, c.zone);
  }
}

}  // namespace
}  // namespace kestrelix::geolocation
