/*
 * Runs the download against a local HTTP server and a temporary folder made anew for each test,
 * checking both the returned error and what is left on disk. The get helper fixes the token and
 * the file name, so a test varies just the path and the limit.
 */
#include "agent/internal/provider/update/app_update_download.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "agent/internal/base/files.h"
#include "agent/internal/testing/servers/http_server.h"

namespace tovrel::provider {
namespace {

class DownloadAppUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tovrel-update-download-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    server_ = testing::HttpServer::create().value();
  }
  void TearDown() override { (void)base::removeAll(dir_); }

  base::Status get(const std::string& path, int64_t limit) {
    return downloadAppUpdate(base::Context::background(), *client_, server_->url() + "/", "tok", path,
                             dir_ + "/file", limit);
  }

  std::string dir_;
  std::unique_ptr<testing::HttpServer> server_;
  std::shared_ptr<base::HttpClient> client_ = base::HttpClient::create();
};

TEST_F(DownloadAppUpdateTest, StoresAPrivateFileWithinTheLimit) {
  server_->handle("/f", [](const testing::HttpServerRequest&, testing::HttpResponseWriter& w) {
    w.respond(200, "12345");
  });
  // Five bytes against a limit of 5 is the largest body that passes.
  ASSERT_TRUE(get("f", 5));
  EXPECT_EQ(base::readFileBounded(dir_ + "/file", 100).value(), "12345");
  struct stat st = {};
  ASSERT_EQ(::stat((dir_ + "/file").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(server_->requests().size(), 1u);
  EXPECT_EQ(server_->requests()[0].header("Authorization"), "Bearer tok");

  // The file is made new: an existing one is an error of the file system.
  auto again = get("f", 5);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().hasErrno(EEXIST)) << again.error().text();
}

TEST_F(DownloadAppUpdateTest, AnAnnouncedLengthOverTheLimitCreatesNoFile) {
  server_->handle("/f", [](const testing::HttpServerRequest&, testing::HttpResponseWriter& w) {
    // Six bytes are one over the limit. That no file exists afterwards shows the announced length
    // was what stopped it, as the count in onBody starts after the file is made.
    w.respond(200, "123456");
  });
  auto r = get("f", 5);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), kUpdateTooLargeText);
  EXPECT_FALSE(base::pathExists(dir_ + "/file"));
}

TEST_F(DownloadAppUpdateTest, NoAnswerStatusMeansUnreachable) {
  // Copied first, because server_ is null after the reset; get would dereference it, so this test
  // calls the download directly.
  const std::string url = server_->url() + "/";
  server_.reset();  // nothing listens on the port any more
  auto r = downloadAppUpdate(base::Context::background(), *client_, url, "tok", "f", dir_ + "/file", 5);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), kUpdateUnreachableText);
  EXPECT_FALSE(base::pathExists(dir_ + "/file"));
}

}  // namespace
}  // namespace tovrel::provider
