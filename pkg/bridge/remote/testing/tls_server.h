// The management server of tests, benchmarks and the end-to-end tests:
// tools/kit/mgmt-server/mgmt_server.py, an HTTPS server on an ephemeral loopback port that
// writes every request it gets to a records file (one JSON object per line).
// It ends when its standard input closes, so it never outlives the process
// that started it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace tessaryn::remote::testing {

class TlsServer {
 public:
  // Starts the server with `cert` and `key` (PEM files), recording into
  // `records`; blocks until it listens or fails. Port() is 0 on failure and
  // Failure() says why.
  TlsServer(const std::filesystem::path& cert, const std::filesystem::path& key, std::filesystem::path records);
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  [[nodiscard]] int Port() const { return port_; }
  [[nodiscard]] std::string Base() const;  // "https://127.0.0.1:<port>"
  [[nodiscard]] const std::filesystem::path& RecordsPath() const { return records_; }
  [[nodiscard]] const std::string& Failure() const { return failure_; }
  // Lets the answers held by the "holdecho" scenario go out.
  void Release() const;

 private:
  std::filesystem::path records_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
  std::string failure_;
};

}  // namespace tessaryn::remote::testing
