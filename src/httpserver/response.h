// The server's own response writer: buffers the start of the body, decides framing and
// connection reuse when the header block goes out, and frames what follows.
#pragma once

#include <sys/uio.h>

#include "base/task.h"
#include <cstdint>
#include <span>
#include <string>
#include <system_error>

#include "httpserver/response_writer.h"

namespace httpserver {

/// Body bytes buffered before the header block must go out.
inline constexpr size_t kBodyBufferBytes = 2048;
/// Once the header block is out, small writes are gathered up to this size.
inline constexpr size_t kOutBufferBytes = 16 * 1024;

/// What a response needs from its connection; a fake stands in for it in tests.
class Transport {
 public:
  virtual ~Transport() = default;
  /// Sends every byte of `pieces`; `more` says further bytes follow at once (MSG_MORE).
  virtual base::Task<std::error_code> SendAll(std::span<const iovec> pieces, bool more) = 0;
  /// Sends `length` bytes of `fd` from `offset` without copying them through user space.
  virtual base::Task<std::error_code> SendFile(int fd, int64_t offset, int64_t length) = 0;
  /// Whether the request body has been read to its end: the connection reads and drops
  /// it before the handler runs. False when it was left unread (too long, awaited with
  /// 100-continue): the connection must then close after the answer.
  virtual bool BodyRead() = 0;
  /// Seconds since the epoch, for the Date field.
  virtual int64_t Now() const;
};

class Response final : public ResponseWriter {
 public:
  Response(Transport& transport, const Request& request);

  HeaderMap& Header() override;
  void WriteHeader(int status) override;
  base::Task<std::error_code> Write(std::string_view data) override;
  base::Task<std::error_code> SendFile(int fd, int64_t offset, int64_t length) override;
  base::Task<std::error_code> WriteLast(std::string_view data) override;
  void Abort() override;

  /// Makes the response ready for the next request of the connection, keeping the room
  /// its buffers have grown to.
  void Reset();
  /// Heap bytes its buffers and fields hold, in use or not.
  size_t HeldBytes() const;
  /// Gives the room of its buffers back (after an answer that grew them far).
  void Release();

  /// Completes the answer after the handler returned: the header block if still unsent,
  /// the buffered body, the last chunk. After Abort it sends what was written without
  /// ending the body, and fails so that the connection closes.
  base::Task<std::error_code> Finish();

  /// Whether the connection must close after this answer.
  bool CloseAfter() const { return closeAfter_; }
  /// Forces the connection to close after the answer (set before the header block).
  void SetCloseAfter() { closeAfter_ = true; }
  int Status() const { return status_ == 0 ? 200 : status_; }

 private:
  void appendHeaderBlock(std::string& out, bool finished, std::string_view upcoming);
  base::Task<std::error_code> startBody(bool finished, std::string_view upcoming);
  base::Task<std::error_code> emit(std::string_view data);
  base::Task<std::error_code> flush(std::string_view tail, bool more);
  base::Task<std::error_code> cut();
  bool limitWrite(std::string_view& data, int64_t length);

  Transport& transport_;
  const Request& request_;
  HeaderMap header_;
  HeaderMap late_;  // what the handler touches after the header block was fixed
  std::string buffer_;
  std::string head_;  // where the header block is put together
  int status_ = 0;
  bool headerFixed_ = false;  // WriteHeader or the first write happened
  bool headerSent_ = false;
  bool isHead_ = false;
  bool chunked_ = false;
  bool closeAfter_ = false;
  bool failed_ = false;
  bool aborted_ = false;    // the handler gave the body up
  bool bodyEnded_ = false;  // WriteLast sent the end of the body already
  int64_t declaredLength_ = -1;  // the handler's own Content-Length
  int64_t written_ = 0;          // body bytes the handler wrote
};

}  // namespace httpserver
