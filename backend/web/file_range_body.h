#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>

#include "backend/web/context.h"

namespace web {

// A Beast body that sends a byte range of an open file in 64 KiB pieces, so
// large videos are answered with bounded memory.
struct FileRangeBody {
  using value_type = FileBody;

  static std::uint64_t size(const value_type& body) { return body.length; }

  class writer {
   public:
    using const_buffers_type = boost::asio::const_buffer;

    template <bool isRequest, class Fields>
    writer(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(boost::beast::error_code& ec) {
      remaining_ = body_.length;
      body_.file.seek(body_.offset, ec);
    }

    boost::optional<std::pair<const_buffers_type, bool>> get(boost::beast::error_code& ec) {
      const auto amount = static_cast<size_t>(std::min<uint64_t>(remaining_, buffer_.size()));
      if (amount == 0) {
        ec = {};
        return boost::none;
      }
      const size_t n = body_.file.read(buffer_.data(), amount, ec);
      if (ec) return boost::none;
      if (n == 0) {
        ec = boost::beast::http::error::short_read;
        return boost::none;
      }
      remaining_ -= n;
      return {{const_buffers_type(buffer_.data(), n), remaining_ > 0}};
    }

   private:
    value_type& body_;
    uint64_t remaining_ = 0;
    std::array<char, 65536> buffer_;
  };
};

}  // namespace web
