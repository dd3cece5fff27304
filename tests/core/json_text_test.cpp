// The one JSON writer and reader: strings always written as UTF-8 with their escapes, objects
// of both layouts, and a reader that takes back what the writer writes, JSON's escapes and
// numbers, and refuses anything that is no flat object with its reason.
#include "core/json_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantro {
namespace {

TEST(JsonString, EscapesWhatJsonMustAndWritesOnlyUtf8) {
  const struct {
    std::string text;
    std::string json;
  } cases[] = {
      {"", R"("")"},
      {"fw.hex", R"("fw.hex")"},
      {"a \"b\" \\c /d", R"("a \"b\" \\c /d")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"Gr\xC3\xBC\xC3\x9F\x65 \xE2\x82\xAC \xF0\x9F\x94\x8C",
       "\"Gr\xC3\xBC\xC3\x9F\x65 \xE2\x82\xAC \xF0\x9F\x94\x8C\""},
      // Bytes that start no well-formed sequence: each becomes U+FFFD.
      {"fw-\xFF.hex", "\"fw-\xEF\xBF\xBD.hex\""},
      {"\x80", "\"\xEF\xBF\xBD\""},                                  // a stray continuation byte
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                  // an overlong '/'
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // a surrogate
      {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // > U+10FFFF
      {"\xE2\x82", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},  // cut short at the end
  };
  for (const auto& each : cases)
    EXPECT_EQ(JsonString(each.text), each.json) << each.text;
}

TEST(JsonObjectWriter, WritesEachKindOfValueInOrderInBothLayouts) {
  const auto fill = [](JsonObjectWriter& writer) {
    writer.String("file", "a\"b")
        .Integer("t_us", -12)
        .Unsigned("result", 18446744073709551615u)
        .Fixed("seconds", 1.5, 6)
        .Boolean("signed", true)
        .Boolean("skipped", false)
        .Null("place")
        .StringArray("warnings", {})
        .StringArray("places", {"emu-1", "1-2\xFF"});
  };
  JsonObjectWriter line;
  fill(line);
  EXPECT_EQ(line.Text(),
            R"({"file":"a\"b","t_us":-12,"result":18446744073709551615,"seconds":1.500000,)"
            R"("signed":true,"skipped":false,"place":null,"warnings":[],)"
            "\"places\":[\"emu-1\",\"1-2\xEF\xBF\xBD\"]}");
  JsonObjectWriter indented(JsonObjectWriter::Layout::Indented);
  fill(indented);
  EXPECT_EQ(indented.Text(),
            "{\n  \"file\": \"a\\\"b\",\n  \"t_us\": -12,\n  \"result\": 18446744073709551615,\n"
            "  \"seconds\": 1.500000,\n  \"signed\": true,\n  \"skipped\": false,\n"
            "  \"place\": null,\n  \"warnings\": [],\n"
            "  \"places\": [\"emu-1\",\"1-2\xEF\xBF\xBD\"]\n}");
  EXPECT_EQ(JsonObjectWriter::Continuing(R"({"place":"emu-1","warnings":[]})")
                .Integer("attempts", 2)
                .Text(),
            R"({"place":"emu-1","warnings":[],"attempts":2})");
  EXPECT_EQ(JsonObjectWriter::Continuing("{}").Boolean("b", true).Text(), R"({"b":true})");
  EXPECT_EQ(JsonObjectWriter::Continuing("").Null("n").Text(), R"({"n":null})");
  EXPECT_EQ(JsonObjectWriter().Text(), "{}");
  EXPECT_EQ(JsonObjectWriter(JsonObjectWriter::Layout::Indented).Text(), "{}");
}

TEST(ParseJsonObject, TakesBackWhatTheWriterWrites) {
  const std::vector<std::string> items = {"", "a \"b\"", "\x01\n", "\xC3\xBC"};
  for (const auto layout : {JsonObjectWriter::Layout::Line, JsonObjectWriter::Layout::Indented}) {
    const std::string text = JsonObjectWriter(layout)
                                 .String("text", "\\ \"quoted\" \t\x1f \xE2\x82\xAC")
                                 .Integer("negative", -9007199254740993)
                                 .Fixed("seconds", 0.25, 3)
                                 .Boolean("yes", true)
                                 .Boolean("no", false)
                                 .Null("none")
                                 .StringArray("items", items)
                                 .Text();
    const std::optional<JsonObject> object = ParseJsonObject(text);
    ASSERT_TRUE(object) << text;
    std::vector<std::string> keys;
    for (const JsonMember& member : object->members)
      keys.push_back(member.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"text", "negative", "seconds", "yes", "no", "none",
                                              "items"}));
    EXPECT_EQ(object->Find("text")->text, "\\ \"quoted\" \t\x1f \xE2\x82\xAC");
    EXPECT_EQ(object->Find("negative")->Integer(), -9007199254740993);
    EXPECT_EQ(object->Find("seconds")->text, "0.250");
    EXPECT_EQ(object->Find("seconds")->Integer(), std::nullopt);
    EXPECT_EQ(object->Find("seconds")->Double(), 0.25);
    EXPECT_TRUE(object->Find("yes")->boolean);
    EXPECT_EQ(object->Find("no")->type, JsonValue::Type::Boolean);
    EXPECT_FALSE(object->Find("no")->boolean);
    EXPECT_EQ(object->Find("none")->type, JsonValue::Type::Null);
    EXPECT_EQ(object->Find("items")->items, items);
    EXPECT_EQ(object->Find("items")->raw, JsonStringArray(items));
    EXPECT_EQ(object->Find("missing"), nullptr);
    EXPECT_FALSE(object->HasRepeatedKey());
  }
}

TEST(ParseJsonObject, ReadsJsonsEscapesNumbersAndBlanks) {
  const std::optional<JsonObject> object = ParseJsonObject(
      " \t{ \"s\" : \"\\u00fc\\u20AC\\ud83d\\udd0c\\/\\b\\f\" ,\n\"n\":-0,\"e\":1.5E+3,"
      "\"big\":9223372036854775808, \"a\" : [ \"x\" , \"y\" ], \"s\":\"last\" }\r\n");
  ASSERT_TRUE(object);
  EXPECT_EQ(object->members[0].value.text, "\xC3\xBC\xE2\x82\xAC\xF0\x9F\x94\x8C/\b\f");
  EXPECT_EQ(object->Find("n")->Integer(), 0);
  EXPECT_EQ(object->Find("e")->Double(), 1500.0);
  EXPECT_EQ(object->Find("e")->raw, "1.5E+3");
  EXPECT_EQ(object->Find("big")->Integer(), std::nullopt) << "beyond 64 bits";
  EXPECT_EQ(object->Find("a")->raw, R"([ "x" , "y" ])");
  EXPECT_EQ(object->Find("s")->text, "last") << "the last of a repeated key";
  EXPECT_TRUE(object->HasRepeatedKey());
  EXPECT_TRUE(ParseJsonObject("{}"));
}

TEST(ParseJsonObject, RefusesWhatIsNoFlatObjectWithTheReason) {
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "not a JSON object"},
      {"[1]", "not a JSON object"},
      {"{", "a key is not a string"},
      {"{k:1}", "a key is not a string"},
      {R"({"k" 1})", "no ':' after \"k\""},
      {R"({"k":})", "the value of \"k\" is not of this format"},
      {R"({"k":{"nested":1}})", "the value of \"k\" is not of this format"},
      {R"({"k":[1]})", "the value of \"k\" is not of this format"},
      {R"({"k":["a",]})", "the value of \"k\" is not of this format"},
      {R"({"k":01})", "no ',' or '}' after \"k\""},
      {R"({"k":+1})", "the value of \"k\" is not of this format"},
      {R"({"k":1.})", "the value of \"k\" is not of this format"},
      {R"({"k":.5})", "the value of \"k\" is not of this format"},
      {R"({"k":1e})", "the value of \"k\" is not of this format"},
      {R"({"k":True})", "the value of \"k\" is not of this format"},
      {R"({"k":"\x"})", "the value of \"k\" is not of this format"},
      {R"({"k":"\u12"})", "the value of \"k\" is not of this format"},
      {R"({"k":"\udd0c"})", "the value of \"k\" is not of this format"},
      {R"({"k":"\ud83d"})", "the value of \"k\" is not of this format"},
      {"{\"k\":\"a\tb\"}", "the value of \"k\" is not of this format"},
      {R"({"k":"open})", "the value of \"k\" is not of this format"},
      {R"({"k":1 "j":2})", "no ',' or '}' after \"k\""},
      {R"({"k":1,})", "a key is not a string"},
      {R"({"k":1} x)", "text after the object"},
      {R"({"k":1}{})", "text after the object"},
  };
  for (const auto& each : cases) {
    std::string error;
    EXPECT_FALSE(ParseJsonObject(each.text, &error)) << each.text;
    EXPECT_EQ(error, each.error) << each.text;
  }
}

}  // namespace
}  // namespace vantro
