#pragma once

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>

#include "backend/web/context.h"

namespace web {

// A Beast body that sends a byte range of an open file in pieces of at most
// 64 KiB read with pread, so large videos are answered with bounded memory.
// The piece buffer is only as large as the range needs: a small page costs a
// small allocation, not 64 KiB of fresh heap on every answer.
struct FileRangeBody {
  using value_type = FileBody;

  static std::uint64_t size(const value_type& body) { return body.length; }

  class writer {
   public:
    using const_buffers_type = boost::asio::const_buffer;

    template <bool isRequest, class Fields>
    writer(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(boost::beast::error_code& ec) {
      ec = {};
      position_ = body_.offset;
      remaining_ = body_.length;
      buffer_.resize(static_cast<size_t>(std::min<uint64_t>(remaining_, kPieceBytes)));
    }

    boost::optional<std::pair<const_buffers_type, bool>> get(boost::beast::error_code& ec) {
      const auto amount = static_cast<size_t>(std::min<uint64_t>(remaining_, buffer_.size()));
      if (amount == 0) {
        ec = {};
        return boost::none;
      }
      const ssize_t n = ::pread(body_.fd.get(), buffer_.data(), amount, static_cast<off_t>(position_));
      if (n < 0) {
        ec = boost::beast::error_code(errno, boost::system::system_category());
        return boost::none;
      }
      if (n == 0) {
        ec = boost::beast::http::error::short_read;
        return boost::none;
      }
      position_ += static_cast<uint64_t>(n);
      remaining_ -= static_cast<uint64_t>(n);
      return {{const_buffers_type(buffer_.data(), static_cast<size_t>(n)), remaining_ > 0}};
    }

   private:
    static constexpr uint64_t kPieceBytes = 64 * 1024;

    value_type& body_;
    uint64_t position_ = 0;
    uint64_t remaining_ = 0;
    std::vector<char> buffer_;
  };
};

}  // namespace web
