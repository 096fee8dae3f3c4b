// The project's GCS test server (NOT Google's service) answers an upload whose body ends before
// its Content-Length as Google's service does: nothing is stored. The requests go over a raw
// socket, which sends part of the body and then shuts its sending side, as a client that is
// killed in the middle of an upload leaves the connection.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "cloudapi/gcs/tests/GcsTestServer.h"
#include "cloudapi/http/HttpClient.h"

namespace tovi::testing {
namespace {

constexpr size_t kMiB = size_t{1} << 20;

// Sends `head` (request line and headers, without the blank line), then `sent` bytes of a body
// announced as `announced` bytes long, shuts the sending side and reads until the server
// closes. The server's answer ("" when it closed without one; "(…)" when the socket failed).
std::string SendShortRequest(int port, const std::string& head, size_t announced, size_t sent) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return "(socket failed)";
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return "(connect failed)";
  }
  std::string request = head + "Host: 127.0.0.1\r\nContent-Length: " + std::to_string(announced) +
                        "\r\nContent-Type: application/octet-stream\r\n\r\n";
  request += std::string(sent, 'q');
  size_t off = 0;
  while (off < request.size()) {
    const ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (n <= 0) {
      ::close(fd);
      return "(send failed)";
    }
    off += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) {
      continue;
    }
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) {
      break;
    }
    answer.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return answer;
}

TEST(GcsTestServerTest, AnUploadWhoseBodyEndsEarlyStoresNothing) {
  GcsTestServer server;
  ASSERT_TRUE(server.problem().empty()) << server.problem();
  server.MakeBucket("short");
  http::HttpClient client{http::HttpClientConfig{}};
  const auto get = [&](const std::string& path_and_query) {
    http::HttpRequest r;
    r.url = server.Endpoint() + path_and_query;
    return client.Perform(r);
  };
  // A resumable session for the chunked case: its upload id is in the Location.
  http::HttpRequest start;
  start.method = "POST";
  start.url = server.Endpoint() + "/upload/storage/v1/b/short/o?uploadType=resumable&name=chunked";
  start.body = "{}";
  start.headers.emplace_back("Content-Type", "application/json");
  const http::HttpResponse session = client.Perform(start);
  ASSERT_EQ(session.status, 200);
  const std::string location = session.headers.at("location");
  const std::string upload = location.substr(location.find("/upload/"));

  struct Case {
    const char* name;  // the object that must not exist afterwards
    std::string head;
    size_t announced;
    size_t sent;
  };
  const Case kCases[] = {
      {"small", "POST /upload/storage/v1/b/short/o?uploadType=media&name=small HTTP/1.1\r\n", 5000,
       1000},
      // A 3.7 MiB file of which a killed cp sent 2 MiB.
      {"medium", "POST /upload/storage/v1/b/short/o?uploadType=media&name=medium HTTP/1.1\r\n",
       3 * kMiB + 700 * 1024, 2 * kMiB},
      // Large enough to be read into a file as it arrives.
      {"large", "POST /upload/storage/v1/b/short/o?uploadType=media&name=large HTTP/1.1\r\n",
       9 * kMiB, 5 * kMiB},
      {"chunked",
       "PUT " + upload + " HTTP/1.1\r\nContent-Range: bytes 0-" + std::to_string(kMiB - 1) + "/" +
           std::to_string(kMiB) + "\r\n",
       kMiB, kMiB / 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string answer =
        SendShortRequest(std::stoi(server.Endpoint().substr(server.Endpoint().rfind(':') + 1)),
                         c.head, c.announced, c.sent);
    EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << answer.substr(0, 200);
    const http::HttpResponse object = get("/storage/v1/b/short/o/" + std::string(c.name));
    ASSERT_TRUE(object.Answered());
    EXPECT_EQ(object.status, 404) << "stored: " << object.body;
  }
  // Nothing of the chunk was committed to the session either: its status shows no bytes.
  http::HttpRequest status;
  status.method = "PUT";
  status.url = server.Endpoint() + upload;
  status.headers.emplace_back("Content-Range", "bytes */" + std::to_string(kMiB));
  const http::HttpResponse committed = client.Perform(status);
  EXPECT_EQ(committed.status, 308);
  EXPECT_EQ(committed.headers.count("range"), 0u) << committed.headers.at("range");
  // The server serves on: a whole body is stored.
  http::HttpRequest whole;
  whole.method = "POST";
  whole.url = server.Endpoint() + "/upload/storage/v1/b/short/o?uploadType=media&name=whole";
  whole.body = "all of it";
  EXPECT_EQ(client.Perform(whole).status, 200);
  EXPECT_EQ(get("/storage/v1/b/short/o/whole?alt=media").body, "all of it");
}

}  // namespace
}  // namespace tovi::testing
