/*
 * Gives skein's errc values one error category: its name, a text for each value, and a mapping of
 * the deadline error onto the generic time-out condition. make_error_code in the header ties each
 * value to the single category() instance. Timeout therefore compares both value and category, and
 * Temporary answers false for every code.
 */
#include "skein/errors.h"

#include <boost/system/errc.hpp>

namespace skein {

namespace {

class Category final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "skein"; }

    std::string message(int ev) const override {
        switch (static_cast<errc>(ev)) {
        case errc::ok: return "success";
        case errc::invalid_protocol_version: return "invalid protocol version";
        case errc::invalid_msg_type: return "invalid msg type";
        case errc::session_shutdown: return "session shutdown";
        case errc::streams_exhausted: return "streams exhausted";
        case errc::duplicate_stream: return "duplicate stream initiated";
        case errc::recv_window_exceeded: return "recv window exceeded";
        case errc::timeout: return "i/o deadline reached";
        case errc::stream_closed: return "stream closed";
        case errc::unexpected_flag: return "unexpected flag";
        case errc::remote_go_away: return "remote end is not accepting connections";
        case errc::connection_reset: return "connection reset";
        case errc::connection_write_timeout: return "connection write timeout";
        case errc::keepalive_timeout: return "keepalive timeout";
        case errc::go_away_protocol_error: return "skein protocol error";
        case errc::go_away_internal_error: return "remote skein internal error";
        case errc::go_away_unexpected: return "unexpected go away received";
        case errc::backlog_not_positive: return "backlog must be positive";
        case errc::keepalive_interval_not_positive: return "keep-alive interval must be positive";
        case errc::window_too_small: return "MaxStreamWindowSize must be larger than 262144";
        case errc::both_loggers: return "both Logger and LogOutput may not be set, select one";
        case errc::no_logger: return "one of Logger or LogOutput must be set, select one";
        case errc::stream_open_timeout: return "i/o deadline reached";
        case errc::unexpected_eof: return "unexpected EOF";
        }
        // A value outside the enum falls through the switch to this text.
        return "unknown skein error";
    }

    // Lets generic code ask `ec == std::errc::timed_out` of the deadline error.
    bool equivalent(int code, const boost::system::error_condition& cond) const noexcept override {
        // Only errc::timeout matches; stream_open_timeout shares its text and
        // connection_write_timeout its name, but neither does.
        return code == static_cast<int>(errc::timeout) &&
               cond == boost::system::errc::timed_out;
    }
};

}  // namespace

const boost::system::error_category& category() noexcept {
    // A function-local static gives one instance for the whole program, built on first use, so
    // every skein error_code shares the same category address.
    static const Category instance;
    return instance;
}

bool Timeout(const boost::system::error_code& ec) noexcept {
    // error_code equality needs the same category and value, so a generic timed_out from another
    // category returns false here.
    return ec == make_error_code(errc::timeout);
}

bool Temporary(const boost::system::error_code&) noexcept {
    return false;
}

}  // namespace skein
