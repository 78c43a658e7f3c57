/*
 * Tests the S3 client in two ways. The first tests only create clients and compare the resulting
 * address or the refusal message, without any network traffic. The last one runs real transfers
 * against `ScriptedServer`, a small server on a background thread that plays one prepared answer
 * per connection. `head`, `whole` and `trickle` build those answers, from complete responses to
 * ones that are far too slow, and the same client is then used again to show that a failure leaves
 * nothing behind.
 */
#include "remote/s3_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/interrupt.h"

namespace varnoke {
namespace {

S3Config config(std::string bucket, std::optional<std::string> endpoint, bool allow_http = false,
                std::string region = "eu-west-1") {
  return S3Config{std::move(bucket), std::move(region), "id", "secret", std::move(endpoint), allow_http};
}

TEST(S3Client, AddressesBucketsPathStyleOnEndpointsAndByVirtualHostOtherwise) {
  // The trailing slash of the endpoint is dropped, so the bucket follows a single slash.
  EXPECT_EQ(S3Client::create(config("bkt", "https://minio.local:9000/"))->location(), "https://minio.local:9000/bkt");
  EXPECT_EQ(S3Client::create(config("my-b.2", "http://127.0.0.1:1", true))->location(), "http://127.0.0.1:1/my-b.2");
  EXPECT_EQ(S3Client::create(config("data", std::nullopt))->location(), "https://data.s3.eu-west-1.amazonaws.com");
  // A dot in the bucket name would add another label to the host name, which a wildcard
  // certificate does not match. Such a bucket goes into the path even without an endpoint.
  EXPECT_EQ(S3Client::create(config("a.b", std::nullopt))->location(), "https://s3.eu-west-1.amazonaws.com/a.b");
}

TEST(S3Client, RefusesSettingsItCannotUseSafely) {
  // The messages are prefixes, since some continue with the offending value. The region
  // "x/evil.com#" matters because it would become part of the host name: the slash would end the
  // host early and change where requests go. With an endpoint set the region is not in the host,
  // yet "a:b" is still refused.
  const std::pair<S3Config, const char*> refused[] = {
      {config("", "https://h"), "S3 init: the URL names no bucket"},
      {config("bkt", "http://h"), "S3 init: the endpoint uses plain HTTP but allow_http is not set: http://h"},
      {config("bkt", "file:///etc", true), "S3 init: the endpoint must be an https:// URL, got: file:///etc"},
      {config("bkt", "https://user@h"), "S3 init: the endpoint may not hold"},
      {config("bkt", "https://h x"), "S3 init: the endpoint may not hold"},
      {config("bkt", "https://"), "S3 init: the endpoint names no host"},
      {config("bkt", std::nullopt, false, "x/evil.com#"), "S3 init: the region is not usable in a host name"},
      {config("bkt", "https://h", false, "a:b"), "S3 init: the region may not hold"},
  };
  for (const auto& [settings, message] : refused) {
    try {
      S3Client::create(settings);
      ADD_FAILURE() << message;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()).rfind(message, 0), 0u) << e.what();
    }
  }
}

TEST(S3Client, TakesOnlyValidBucketNames) {
  // 63 characters is the longest name accepted; the last check of this test shows that 64 is
  // refused.
  const std::string longest(63, 'a');
  for (const std::string& name : {std::string("abc"), std::string("a.b-c"), std::string("1.2.3"), longest}) {
    EXPECT_EQ(S3Client::create(config(name, "https://h"))->location(), "https://h/" + name);
  }
  // Each would also be a path segment that climbs out of the bucket, or not a bucket of S3 at all.
  const char* refused[] = {".",
                           "..",
                           "...",
                           "ab",
                           "Abc",
                           "a_b",
                           "a b",
                           "-ab",
                           "ab-",
                           ".ab",
                           "ab.",
                           "a..b",
                           "10.0.0.1",
                           "a/b",
                           "a%2Fb",
                           "abc\n",
                           "\xc3\xa4\x62\x63"};
  // Each bad name is tried in both addressing styles, so the check cannot depend on whether an
  // endpoint is set.
  const std::optional<std::string> endpoints[] = {"https://h", std::nullopt};
  for (const char* name : refused) {
    for (const std::optional<std::string>& endpoint : endpoints) {
      try {
        S3Client::create(config(name, endpoint));
        ADD_FAILURE() << name;
      } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()).rfind(std::string("S3 init: not a valid bucket name: \"") + name + "\"", 0), 0u)
            << e.what();
      }
    }
  }
  EXPECT_THROW(S3Client::create(config(std::string(64, 'a'), "https://h")), Error);
}

// An HTTP server on 127.0.0.1 that answers the n-th connection with answers[n] (given the socket) and
// then closes it.
class ScriptedServer {
 public:
  using Answer = std::function<void(int)>;

  explicit ScriptedServer(std::vector<Answer> answers) : answers_(std::move(answers)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port is left at 0, so the system picks a free one and `getsockname` reads it back.
    // `htonl` and `ntohs` convert between host and network byte order.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen");
    }
    port_ = ntohs(address.sin_port);
    // Started last, when the answers and the listening socket are ready. Clients may connect
    // before the thread reaches `accept`, since the connection waits in the listen queue.
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters. Shutting the listener down wakes a thread blocked in `accept`, which then
  // returns an error and ends `serve`; without it `join` could wait forever. The socket is closed
  // only after the join, so its number cannot be reused while the thread still needs it. An answer
  // already running is waited for.
  ~ScriptedServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }

  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  // Connections are handled one at a time, so an answer that is still sending holds back the next
  // request.
  void serve() {
    for (const Answer& answer : answers_) {
      const int connection = ::accept(listener_, nullptr, nullptr);
      if (connection < 0) return;
      std::string request;
      char buffer[4096];
      // Reads up to the blank line that ends the request header. It may arrive in several pieces,
      // so the search runs over the collected text and not over the last buffer.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        request.append(buffer, static_cast<std::size_t>(got));
      }
      answer(connection);
      ::close(connection);
    }
  }

  std::vector<Answer> answers_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// False once the client has gone.
bool send_text(int connection, const std::string& text) {
  // Without `MSG_NOSIGNAL`, writing to a connection the client has closed would raise SIGPIPE and
  // end the test process. A partial send also counts as failure.
  return ::send(connection, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// `Connection: close` tells the client not to reuse the connection, in line with the server
// closing it after one answer.
std::string head(int status, std::uint64_t length) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(length) +
         "\r\nConnection: close\r\n\r\n";
}

// Sends `piece` `times` times, `pause` apart, while the client listens.
ScriptedServer::Answer trickle(std::uint64_t length, std::string piece, int times, std::chrono::milliseconds pause) {
  // Captures by value, because the function runs later on the server thread, after the arguments
  // are gone.
  return [=](int connection) {
    if (!send_text(connection, head(200, length))) return;
    // The loop ends as soon as a send fails, so a client that gives up early frees the server for
    // the next connection.
    for (int i = 0; i < times && send_text(connection, piece); ++i) std::this_thread::sleep_for(pause);
  };
}

ScriptedServer::Answer whole(int status, std::string body) {
  return [=](int connection) { send_text(connection, head(status, body.size()) + body); };
}

bool interrupt_now() { return true; }

// Every failure leaves the client able to serve the next request: a transfer past its deadline or
// too slow, a body past what was asked for (a range ignored, an object past its size), an endless
// error answer, and an interrupt thrown from inside the transfer.
TEST(S3Client, BoundsEveryRequestAndServesTheNextAfterAFailure) {
  S3Config settings = config("bkt", std::nullopt, true);
  settings.limits = RequestLimits{5000, 100, 1, 3000, std::uint64_t{1} << 40};
  const std::string big(1 << 20, 'x');
  // With a `range` the request goes through `get` and `max_size` plays no part; without one it
  // goes through `get_whole` with that limit.
  struct Case {
    const char* name;
    ScriptedServer::Answer answer;
    std::optional<ByteRange> range;
    std::uint64_t max_size;
    GetResult::Status status;
    const char* error;
  };
  // The deadline row promises 1048576 bytes but could send only 1024000, over about 100 seconds,
  // so it can never complete. The stall row sends about 10 bytes per second. In the last row the
  // error text must be taken from the start of the body, although the body is far longer than 4096
  // bytes.
  const Case cases[] = {
      // 1 KiB every 100 ms passes the stall guard and runs into the deadline.
      {"deadline", trickle(1 << 20, std::string(1024, 'x'), 1000, std::chrono::milliseconds(100)), std::nullopt,
       1 << 20, GetResult::Status::Cut, "Timeout was reached (Operation timed out after"},
      {"stall", trickle(1000, "x", 100, std::chrono::milliseconds(100)), std::nullopt, 1000, GetResult::Status::Cut,
       "Timeout was reached (Operation too slow"},
      {"range ignored", whole(200, big), ByteRange{0, 100}, 0, GetResult::Status::Cut,
       "the store sent more than the 100 bytes expected"},
      {"past its size", whole(200, big), std::nullopt, 4096, GetResult::Status::Cut,
       "the store sent more than the 4096 bytes expected"},
      {"endless error", whole(503, "<Error><Code>SlowDown</Code><Message>later</Message></Error>" + big), std::nullopt,
       4096, GetResult::Status::Failed, "HTTP status 503 SlowDown: later"},
  };
  for (const Case& c : cases) {
    // Three answers for three requests: the failing one, a whole object and a range. The server is
    // declared before the client, so it is destroyed after it.
    ScriptedServer server({c.answer, whole(200, "hello"), whole(206, "ll")});
    settings.endpoint = server.endpoint();
    auto client = S3Client::create(settings);
    const auto started = std::chrono::steady_clock::now();
    const GetResult failed = c.range ? client->get("k", c.range) : client->get_whole("k", c.max_size);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30)) << c.name;  // no hang
    EXPECT_EQ(failed.status, c.status) << c.name;
    EXPECT_EQ(failed.error.rfind(c.error, 0), 0u) << c.name << ": " << failed.error;
    // Bytes received before the failure must not be handed out as if they were the object.
    EXPECT_TRUE(failed.body.empty()) << c.name;
    // The limit equals the length of "hello", so a body of exactly the maximum size is accepted.
    const GetResult next = client->get_whole("k", 5);
    EXPECT_EQ(next.status, GetResult::Status::Ok) << c.name << ": " << next.error;
    EXPECT_EQ(next.body, "hello") << c.name;
    // The end of the range is exclusive: 2 to 4 covers two bytes, the "ll" of "hello". The server
    // does not look at the requested range; it only plays its script.
    const GetResult ranged = client->get("k", ByteRange{2, 4});
    EXPECT_EQ(ranged.body, "ll") << c.name << ": " << ranged.error;
  }

  // The interrupt may come before the request is sent: either connection may serve the next one.
  ScriptedServer server({whole(200, "hello"), whole(200, "hello")});
  settings.endpoint = server.endpoint();
  auto client = S3Client::create(settings);
  {
    // The inner block limits the interrupt to this one request; the next one has to run after the
    // scope has ended.
    InterruptScope scope(interrupt_now);
    EXPECT_THROW(client->get_whole("k", 1000), Interrupted);
  }
  const GetResult next = client->get_whole("k", 5);
  EXPECT_EQ(next.body, "hello") << next.error;
}

}  // namespace
}  // namespace varnoke
