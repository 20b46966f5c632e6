// Answers of a person's own server to the agent's probes. Part 1 answers the model listing, the
// next parts in turn the plain and streamed chat probes, the plain and streamed tool probes and
// the two structured-output probes (the second one streamed); "@ECHO@" in an answer stands for
// the probe's challenge. Also the model list parser on its own.
#include <cstdint>
#include <cstdlib>
#include <functional>

#include "agent/internal/provider/common/loopback.h"
#include "agent/internal/provider/worker/connected_probes.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tovrel;
  using Probe = std::function<void(base::HttpClient&)>;
  const auto ctx = base::Context::background();
  const std::string baseURL = "http://127.0.0.1:9/v1";
  const std::vector<Probe> probes = {
      [&](base::HttpClient& c) {
        auto ids = provider::discoverConnectedModels(ctx, c, baseURL, "key");
        if (ids && ids->empty()) std::abort();
      },
      [&](base::HttpClient& c) { (void)provider::probeConnectedChat(ctx, c, baseURL, "key", "m", false); },
      [&](base::HttpClient& c) { (void)provider::probeConnectedChat(ctx, c, baseURL, "key", "m", true); },
      [&](base::HttpClient& c) { (void)provider::probeConnectedTools(ctx, c, baseURL, "", "m", false); },
      [&](base::HttpClient& c) { (void)provider::probeConnectedTools(ctx, c, baseURL, "", "m", true); },
      [&](base::HttpClient& c) {
        (void)provider::probeConnectedStructuredOutput(ctx, c, baseURL, "", "m", "json_object", false);
      },
      [&](base::HttpClient& c) {
        (void)provider::probeConnectedStructuredOutput(ctx, c, baseURL, "", "m", "json_schema", true);
      },
  };
  const auto parts = fuzzing::splitParts(fuzzing::asText(data, size));
  for (size_t i = 0; i < parts.size() && i < probes.size(); ++i) {
    fuzzing::ScriptedHttpClient client({parts[i]});
    probes[i](client);
  }
  (void)provider::parseOpenAIModelList(parts.front());
  (void)provider::validateToolProbe(parts.back(), "tovrel-000000000000000000000000");
  return 0;
}
