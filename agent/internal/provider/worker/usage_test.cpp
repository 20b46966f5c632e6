/*
 * Checks the two halves of usage accounting: the ring buffer that keeps the end of an answer, and
 * the functions that find the usage in such a tail. The buffer is compared with a plain string
 * that keeps everything written. The extraction tests are tables of input and expected JSON text,
 * first for one document, then for whole answers with their content type, where the choice between
 * event stream and single document comes in.
 */
#include "agent/internal/provider/worker/usage.h"

#include <gtest/gtest.h>

#include <random>

namespace tovrel::provider {
namespace {

// An absent usage becomes a text that no JSON dump can equal, so one string comparison covers both
// outcomes, key order included.
std::string usageText(const std::optional<base::json::OJson>& usage) {
  return usage ? base::json::dump(*usage) : "<none>";
}

TEST(TailBuffer, KeepsTheLastLimitBytesOfAnySequenceOfWrites) {
  // Compared with the plain definition: the last `limit` bytes of everything written. Random
  // piece sizes cross the growth steps and the wrap-around point many times.
  for (size_t limit : {1u, 7u, 100u, 70000u, 200000u}) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    // Seeded with the limit, so a failing sequence of writes comes back on the next run.
    std::mt19937 rng(static_cast<unsigned>(limit));
    TailBuffer tail(limit);
    std::string all;
    for (int i = 0; i < 200; ++i) {
      // From 0 to about two thirds of the limit: up to 69 bytes for limit 100, so a second or
      // third write may already wrap. For limit 1 the range is 0 to 3, which also takes in pieces
      // longer than the limit.
      const size_t n = std::uniform_int_distribution<size_t>(0, limit * 2 / 3 + 3)(rng);
      std::string piece(n, '\0');
      // Each letter follows from its position in the whole stream, not in the piece, so lost or
      // misplaced bytes show up unless the shift is a multiple of 26.
      for (char& c : piece) c = static_cast<char>('a' + (all.size() + (&c - piece.data())) % 26);
      tail.Write(piece);
      all += piece;
      const std::string want = all.size() > limit ? all.substr(all.size() - limit) : all;
      ASSERT_EQ(tail.Bytes(), want) << "after write " << i << " of " << n << " bytes";
      // View turns the buffer in place and moves its start to 0, while Bytes leaves it as it is.
      // Calling View only now and then makes later writes continue from both turned and unturned
      // buffers.
      if (i % 7 == 0) {
        ASSERT_EQ(tail.View(), want) << "in place, after write " << i;
      }
    }
    tail.Write(std::string(limit + 5, 'z'));  // a piece longer than the limit keeps its end
    EXPECT_EQ(tail.Bytes(), std::string(limit, 'z'));
    tail.Clear();
    EXPECT_EQ(tail.Bytes(), "");
    // Clear gave the buffer back, so this write has to take one again and start from its front.
    // With limit 1 only the "b" fits.
    tail.Write("ab");
    EXPECT_EQ(tail.Bytes(), limit >= 2 ? "ab" : "b");
  }
}

// Timings are checked even when a usage member is there, so a bad count refuses the document
// instead of being ignored. In the cache case the prompt is 78 + 63 = 141 and the total 141 + 30 =
// 171. The count 18446744073709551615 fits an unsigned 64-bit integer but not int64_t, so it is
// refused rather than turned negative.
TEST(UsageFromJSON, Cases) {
  struct Case {
    const char* name;
    std::string doc;
    std::string want;
  } cases[] = {
      {"usage member, key order kept",
       R"({"id":"x","usage":{"total_tokens":3,"prompt_tokens":1,"completion_tokens":2}})",
       R"({"total_tokens":3,"prompt_tokens":1,"completion_tokens":2})"},
      {"usage of any JSON type", R"({"usage":[1,2]})", "[1,2]"},
      {"usage wins over timings", R"({"timings":{"prompt_n":5,"predicted_n":6},"usage":{"a":1}})",
       R"({"a":1})"},
      {"timings", R"({"timings":{"prompt_n":12,"predicted_n":30,"predicted_ms":1.5}})",
       R"({"completion_tokens":30,"prompt_tokens":12,"total_tokens":42})"},
      {"null usage falls back to timings", R"({"usage":null,"timings":{"prompt_n":1}})",
       R"({"completion_tokens":0,"prompt_tokens":1,"total_tokens":1})"},
      {"tokens from the prompt cache count as prompt tokens",
       R"({"timings":{"cache_n":63,"prompt_n":78,"predicted_n":30}})",
       R"({"completion_tokens":30,"prompt_tokens":141,"total_tokens":171})"},
      {"a prompt read wholly from the cache", R"({"timings":{"cache_n":9,"prompt_n":0,"predicted_n":0}})",
       R"({"completion_tokens":0,"prompt_tokens":9,"total_tokens":9})"},
      {"null cache count", R"({"timings":{"cache_n":null,"prompt_n":2}})",
       R"({"completion_tokens":0,"prompt_tokens":2,"total_tokens":2})"},
      {"fractional cache count refuses the document", R"({"usage":{"a":1},"timings":{"cache_n":0.5}})",
       "<none>"},
      {"zero timings", R"({"timings":{"prompt_n":0,"predicted_n":0}})", "<none>"},
      {"neither", R"({"choices":[]})", "<none>"},
      {"fractional count refuses the document", R"({"usage":{"a":1},"timings":{"prompt_n":1.5}})", "<none>"},
      {"timings of the wrong type", R"({"usage":{"a":1},"timings":3})", "<none>"},
      {"count beyond 64 bits", R"({"timings":{"prompt_n":18446744073709551615}})", "<none>"},
      {"not an object", R"([{"usage":{"a":1}}])", "<none>"},
      {"not JSON", R"({"usage":{"a":1})", "<none>"},
      {"trailing data", R"({"usage":{"a":1}} x)", "<none>"},
      {"empty", "", "<none>"},
      {"nested too deep", R"({"usage":)" + std::string(10001, '[') + std::string(10001, ']') + "}", "<none>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(usageText(usageFromJSON(c.doc)), c.want);
  }
}

TEST(ExtractBackendUsage, EventStreamsAndJSONAnswers) {
  // Walked from the end: "[DONE]" is skipped, the null usage has no timings to fall back on, the
  // event line lacks the data prefix, and the first line gives 7. That line ends in \r\n, so a \r
  // is left after the split at \n.
  const std::string stream =
      "data: {\"choices\":[],\"usage\":{\"total_tokens\":7}}\r\n\r\n"
      "event: ping\n"
      "data: {\"choices\":[],\"usage\":null}\n\n"
      "data: [DONE]\n\n";
  // The usage comes from the line before "[DONE]": 12 + 30 = 42 tokens in total. The content line
  // above it is never reached.
  const std::string timingsStream =
      "data: {\"choices\":[{\"delta\":{\"content\":\"hi\"}}]}\n\n"
      "data: {\"choices\":[],\"timings\":{\"prompt_n\":12,\"predicted_n\":30}}\n\n"
      "data: [DONE]\n";
  struct Case {
    const char* name;
    std::string tail;
    std::string contentType;
    std::string want;
  } cases[] = {
      {"last data line with usage wins, null usage skipped", stream, "text/event-stream",
       R"({"total_tokens":7})"},
      {"content type compared in lower case with parameters", stream, "Text/Event-Stream; charset=utf-8",
       R"({"total_tokens":7})"},
      {"timings line", timingsStream, "text/event-stream",
       R"({"completion_tokens":30,"prompt_tokens":12,"total_tokens":42})"},
      // The same answer streamed and not: the stream's timings count the cached prompt tokens too.
      {"streamed timings with a prompt cache",
       "data: {\"choices\":[],\"timings\":{\"cache_n\":63,\"prompt_n\":78,\"predicted_n\":30}}\n\ndata: "
       "[DONE]\n",
       "text/event-stream", R"({"completion_tokens":30,"prompt_tokens":141,"total_tokens":171})"},
      {"the same answer not streamed",
       R"({"usage":{"completion_tokens":30,"prompt_tokens":141,"total_tokens":171}})", "application/json",
       R"({"completion_tokens":30,"prompt_tokens":141,"total_tokens":171})"},
      {"stream without usage", "data: {\"choices\":[]}\n\ndata: [DONE]\n\n", "text/event-stream", "<none>"},
      {"a stream read as JSON has none", stream, "application/json", "<none>"},
      {"JSON answer", R"({"choices":[],"usage":{"prompt_tokens":2}})", "application/json",
       R"({"prompt_tokens":2})"},
      {"JSON answer without content type", R"({"usage":{"prompt_tokens":2}})", "", R"({"prompt_tokens":2})"},
      {"a cut JSON answer has none", R"(ces":[],"usage":{"prompt_tokens":2}})", "application/json", "<none>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The content type alone picks the path: the same stream text gives a usage as
    // text/event-stream and none as application/json, since text starting with "data:" is not a
    // JSON document.
    EXPECT_EQ(usageText(extractBackendUsage(c.tail, c.contentType)), c.want);
  }
}

}  // namespace
}  // namespace tovrel::provider
