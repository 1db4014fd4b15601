// A blocking HTTP/1.1 client of the shell's loopback test mode, for tests and benchmarks: the
// info file's port and token, requests on one keep-alive connection, and the event stream read
// frame by frame.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/json/value.h"

namespace shell_testing {

struct TestHttpInfo {
  std::uint16_t port = 0;
  std::string token;
};

// The info file the test mode writes, once it is there (nothing after `wait`).
inline std::optional<TestHttpInfo> read_test_http_info(const std::filesystem::path& file,
                                                       std::chrono::milliseconds wait = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    if (auto v = json::Value::from_str(text.str()); v && v->is_object()) {
      const json::Value* port = v->find("port");
      const json::Value* token = v->find("token");
      if (port && token && token->is_string()) {
        return TestHttpInfo{static_cast<std::uint16_t>(std::stoi(port->to_string())), std::string(token->as_string())};
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

struct HttpResponse {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;
};

class HttpClient {
 public:
  explicit HttpClient(TestHttpInfo info) : info_(std::move(info)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(info_.port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
      throw std::runtime_error("connect 127.0.0.1:" + std::to_string(info_.port));
    }
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A test that waits for ever for a missing byte fails instead.
    timeval limit{60, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  ~HttpClient() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Sends one request with the token and the right Host; `extra` is more header lines, each
  // ending in CRLF.
  void send(const std::string& method, const std::string& path, const std::string& body = {},
            const std::string& extra = {}) {
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(info_.port) +
                      "\r\nAuthorization: Bearer " + info_.token + "\r\n" + extra;
    if (method == "POST") req += "Content-Type: text/plain;charset=UTF-8\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    for (std::size_t sent = 0; sent < req.size();) {
      const ssize_t n = ::send(fd_, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send");
      sent += static_cast<std::size_t>(n);
    }
  }

  // The answer to the request sent last (with a Content-Length, as the server always gives).
  HttpResponse receive() {
    HttpResponse r;
    r.head = take(until("\r\n\r\n"), 4);
    r.status = std::stoi(r.head.substr(9, 3));
    std::size_t length = 0;
    if (auto at = lower(r.head).find("content-length:"); at != std::string::npos) {
      length = std::stoul(r.head.substr(at + 15));
    }
    while (buffer_.size() - pos_ < length) fill();
    r.body = take(pos_ + length, 0);
    return r;
  }

  HttpResponse request(const std::string& method, const std::string& path, const std::string& body = {}) {
    send(method, path, body);
    return receive();
  }

  // Opens the event stream on this connection: the header and the opening comment.
  void open_events() {
    send("GET", "/events");
    const std::string head = take(until("\r\n\r\n"), 4);
    if (!head.starts_with("HTTP/1.1 200 OK")) throw std::runtime_error("events: " + head);
    take(until("\n\n"), 2);
  }

  // The next event of the stream: its name and its (one line) data.
  std::pair<std::string, std::string> next_event() {
    const std::string frame = take(until("\n\n"), 2);
    std::string name, data;
    std::istringstream lines(frame);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("event: ")) name = line.substr(7);
      if (line.starts_with("data: ")) data = line.substr(6);
    }
    return {name, data};
  }

 private:
  static std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
  // Where `mark` next begins in the unread bytes, reading more until it does.
  std::size_t until(std::string_view mark) {
    for (std::size_t seen = 0;;) {  // unread bytes already searched, counted from pos_
      if (auto at = buffer_.find(mark, pos_ + seen); at != std::string::npos) return at;
      const std::size_t unread = buffer_.size() - pos_;
      seen = unread >= mark.size() ? unread - mark.size() + 1 : 0;
      fill();
    }
  }
  // The unread bytes up to `end`, then `skip` more dropped.
  std::string take(std::size_t end, std::size_t skip) {
    std::string out = buffer_.substr(pos_, end - pos_);
    pos_ = end + skip;
    return out;
  }
  void fill() {
    if (pos_ > 0 && pos_ * 2 >= buffer_.size()) {
      buffer_.erase(0, pos_);
      pos_ = 0;
    }
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n == 0) throw std::runtime_error("the server ended the connection");
    if (n < 0) throw std::runtime_error("no answer from the server within 60 s");
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }

  TestHttpInfo info_;
  int fd_ = -1;
  std::string buffer_;
  std::size_t pos_ = 0;  // bytes of buffer_ already read
};

}  // namespace shell_testing
