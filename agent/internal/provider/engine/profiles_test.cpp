/*
 * Pins down the profile rules through tables of inputs and exact error texts, so rewording a
 * message in the validator or decoder breaks a row here. Validation rows start from one profile
 * that passes and change it, which ties the expected text to that change. The environment tests
 * compare whole lists, order included, and pass the inherited entries in, so the result does not
 * depend on the machine running them.
 */
#include "agent/internal/provider/engine/profiles.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovrel::provider {
namespace {

// Maps success to the empty text, so one comparison covers passing and failing rows alike.
std::string errorOf(const base::Status& st) { return st ? "" : st.error().text(); }

TEST(ProfileLaunchArgumentsTest, AllowListAndValues) {
  struct Case {
    std::vector<std::string> args;
    std::string want;  // "" passes
  };
  // In the long passing row the loop stops at indexes 0, 1, 2, 4 and 6, the others being values.
  // {"--mlock", "--host"} shows the reverse: a flag consumes nothing, so "--host" is looked up.
  // Strings with a NUL are built with an explicit length (7 letters and the NUL make 8), as a
  // plain literal would end before it.
  const Case cases[] = {
      {{}, ""},
      {{"--n-gpu-layers", "auto"}, ""},
      {{"--n-gpu-layers=auto"}, ""},
      {{"--device="}, ""},
      {{"--no-mmap", "--mlock", "-ngl", "99", "--fit", "on", "--fit-target", "1024"}, ""},
      // A consumed value is not looked up, even when it looks like an option.
      {{"--device", "--port"}, ""},
      {{"--n-gpu-layers"}, "backend profile argument \"--n-gpu-layers\" requires a value"},
      {{"--n-gpu-layers", ""}, "backend profile argument \"--n-gpu-layers\" requires a value"},
      {{"--n-gpu-layers", std::string("a\0b", 3)},
       "backend profile argument \"--n-gpu-layers\" requires a value"},
      {{"--no-mmap=1"}, "backend profile flag \"--no-mmap\" does not take a value"},
      {{"--port", "8080"}, "backend profile argument \"--port\" is not allowlisted"},
      {{"--api-key=x"}, "backend profile argument \"--api-key\" is not allowlisted"},
      {{"--mlock", "--host"}, "backend profile argument \"--host\" is not allowlisted"},
      {{""}, "backend profile has an empty or invalid launch argument"},
      {{std::string("--mlock\0", 8)}, "backend profile has an empty or invalid launch argument"},
  };
  for (const Case& c : cases) {
    // Names the failing row, since the rows share one assertion line.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(errorOf(validateProfileLaunchArguments(c.args)), c.want);
  }
}

// Has to pass validation as it stands; otherwise the rows below would report its own failure
// instead of the one they provoke.
BackendProfile gpuProfile() {
  BackendProfile p;
  p.ID = "linux-amd-rocm";
  p.OS = "linux";
  p.Variant = "rocm";
  p.Accelerator = "rocm";
  p.ProbeArguments = {"--list-devices"};
  p.LaunchArguments = {"--n-gpu-layers", "auto"};
  p.Environment = {{"HSA_OVERRIDE_GFX_VERSION", "11.0.0"}};
  return p;
}

TEST(ValidateBackendProfileTest, EachRule) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table may not capture anything.
    void (*change)(BackendProfile&);
    std::string want;
  };
  const Case cases[] = {
      {"valid", [](BackendProfile&) {}, ""},
      {"no os, no probe", [](BackendProfile& p) { p.OS.clear(), p.ProbeArguments.clear(); }, ""},
      {"blank id", [](BackendProfile& p) { p.ID = " \t"; }, "backend profile id and variant are required"},
      {"blank variant", [](BackendProfile& p) { p.Variant = ""; },
       "backend profile id and variant are required"},
      {"os word", [](BackendProfile& p) { p.OS = "Linux"; },
       "backend profile \"linux-amd-rocm\" has unsupported operating system \"Linux\""},
      {"accelerator word", [](BackendProfile& p) { p.Accelerator = "opencl"; },
       "backend profile \"linux-amd-rocm\" has unsupported accelerator \"opencl\""},
      {"launch argument",
       [](BackendProfile& p) {
         // Refused at index 0, so "1" is not reached. The text shows both layers: the profile's id
         // in front, then the argument check's own message.
         p.LaunchArguments = {"--port", "1"};
       },
       "backend profile \"linux-amd-rocm\": backend profile argument \"--port\" is not allowlisted"},
      {"probe with more",
       [](BackendProfile& p) {
         // The permitted word comes first here, yet the list must hold exactly that one word.
         p.ProbeArguments = {"--list-devices", "-v"};
       },
       "backend profile \"linux-amd-rocm\" may probe only with --list-devices"},
      {"probe other", [](BackendProfile& p) { p.ProbeArguments = {"--version"}; },
       "backend profile \"linux-amd-rocm\" may probe only with --list-devices"},
      {"env any GGML_ name",
       [](BackendProfile& p) {
         // The prefix alone decides; the rest of the name need not be known.
         p.Environment = {{"GGML_VK_VISIBLE_DEVICES", "0"}};
       },
       ""},
      {"env prefix",
       [](BackendProfile& p) {
         p.Environment = {{"LD_PRELOAD", "/x.so"}};
       },
       "backend profile \"linux-amd-rocm\" has unsafe environment key \"LD_PRELOAD\""},
      {"env lower-case prefix",
       [](BackendProfile& p) {
         p.Environment = {{"ggml_x", "1"}};
       },
       "backend profile \"linux-amd-rocm\" has unsafe environment key \"ggml_x\""},
      {"env NUL value",
       [](BackendProfile& p) {
         // The name is fine and the value is at fault, but the message still quotes the name.
         p.Environment = {{"GGML_X", std::string("a\0b", 3)}};
       },
       "backend profile \"linux-amd-rocm\" has unsafe environment key \"GGML_X\""},
      {"env = in name",
       [](BackendProfile& p) {
         // This name has an allowed prefix, so it is the search for "=" that refuses it.
         p.Environment = {{"GGML_X=PATH", "1"}};
       },
       "backend profile \"linux-amd-rocm\" has unsafe environment key \"GGML_X=PATH\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh profile per row keeps one row's change out of the next.
    BackendProfile p = gpuProfile();
    c.change(p);
    EXPECT_EQ(errorOf(validateBackendProfile(p)), c.want);
  }
}

TEST(BackendEnvironmentTest, ProfileVariablesReplaceInheritedOnes) {
  const std::vector<std::string> inherited = {
      "GGML_A=0", "PATH=/usr/bin", "TOVREL_PROVIDER_CONTROL_TOKEN=secret", "HOME=/home/u", "NOEQUALS"};
  // The replaced variable does not keep its old place: GGML_A was first and comes out last.
  EXPECT_EQ(backendEnvironment({{"GGML_A", "1"}}, {"GGML_A=0", "PATH=/usr/bin"}),
            (std::vector<std::string>{"PATH=/usr/bin", "GGML_A=1"}));
  // Profile entries in byte order after the inherited ones; the control token never passes on.
  EXPECT_EQ(backendEnvironment({{"ZE_B", "2"}, {"GGML_A", "1"}, {"HSA_X", ""}}, inherited),
            (std::vector<std::string>{"PATH=/usr/bin", "HOME=/home/u", "NOEQUALS", "GGML_A=1",
                                      "HSA_X=", "ZE_B=2"}));
  // With no profile variables only the control token goes; the order stays, and so does the entry
  // without "=".
  EXPECT_EQ(backendEnvironment({}, inherited),
            (std::vector<std::string>{"GGML_A=0", "PATH=/usr/bin", "HOME=/home/u", "NOEQUALS"}));
}

// A blank thread count counts as not set: the engine would refuse it on every run.
TEST(BackendEnvironmentTest, BlankThreadCountIsNotPassedOn) {
  // Blank means nothing but spaces or tabs after "=". A value with a leading space, " 3", is
  // passed on unchanged rather than trimmed, and LLAMA_ARG_THREADSX stays because the whole name
  // has to match. PATH stands behind the tested entry to show that its neighbours are left alone.
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"LLAMA_ARG_THREADS=", {"PATH=/usr/bin"}},
      {"LLAMA_ARG_THREADS=  ", {"PATH=/usr/bin"}},
      {"LLAMA_ARG_THREADS=\t", {"PATH=/usr/bin"}},
      {"LLAMA_ARG_THREADS= 3", {"LLAMA_ARG_THREADS= 3", "PATH=/usr/bin"}},
      {"LLAMA_ARG_THREADSX=", {"LLAMA_ARG_THREADSX=", "PATH=/usr/bin"}},
  };
  for (const auto& [entry, want] : cases)
    EXPECT_EQ(backendEnvironment({}, {entry, "PATH=/usr/bin"}), want) << entry;
}

TEST(DecodeBackendProfileTest, StrictRecord) {
  BackendProfile p;
  auto v = base::json::parse(R"({"id":"x","variant":"cpu","accelerator":"cpu","priority":7,
      "vendor_ids":["1002"],"environment":{"GGML_A":"1"}})");
  // ASSERT rather than EXPECT, because the next line dereferences the parse result.
  ASSERT_TRUE(v);
  ASSERT_TRUE(decodeBackendProfile(*v, p));
  EXPECT_EQ(p.Priority, 7);
  EXPECT_EQ(p.VendorIDs, std::vector<std::string>{"1002"});
  EXPECT_EQ(p.Environment.at("GGML_A"), "1");

  struct Case {
    const char* doc;
    std::string want;
  };
  // Values are not converted to fit: the number 1 does not become the text "1", and 1.5 is refused
  // rather than cut to 1.
  const Case bad[] = {
      {R"({"id":"x","extra":1})", "json: unknown field \"extra\""},
      {R"({"environment":{"GGML_A":1}})",
       "json: cannot unmarshal number into field \"environment\" of type string"},
      {R"({"environment":[]})", "json: cannot unmarshal array into field \"environment\" of type map"},
      {R"({"priority":1.5})", "json: cannot unmarshal number 1.5 into field \"priority\" of type int64"},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.doc);
    BackendProfile q;
    auto doc = base::json::parse(c.doc);
    // The documents are valid JSON, so the error compared below comes from decoding and not from
    // parsing.
    ASSERT_TRUE(doc);
    EXPECT_EQ(errorOf(decodeBackendProfile(*doc, q)), c.want);
  }
}

}  // namespace
}  // namespace tovrel::provider
