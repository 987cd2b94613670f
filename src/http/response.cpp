#include "http/response.hpp"

#include <boost/beast/http/status.hpp>

namespace skarnveld {
namespace http = boost::beast::http;

void Response::set(std::string_view name, std::string_view value) {
    if (status_) return;
    fields_.set(name, value);
}

void Response::writeStatus(unsigned status) {
    if (!status_) status_ = status;
}

void Response::write(std::string_view bytes) {
    // Even an empty write settles the status as 200.
    writeStatus(200);
    if (bytes.empty()) return;
    bodySize_ += bytes.size();
    // Neighbouring writes share one string, while a file slice in between starts a new one and so
    // keeps the order: "ab", "cd", a slice, "e" become "abcd", the slice, "e".
    if (!body_.empty() && std::holds_alternative<std::string>(body_.back())) {
        std::get<std::string>(body_.back()).append(bytes);
    } else {
        body_.emplace_back(std::string(bytes));
    }
}

void Response::writeFile(std::shared_ptr<const OpenFile> file, std::uint64_t offset, std::uint64_t length) {
    writeStatus(200);
    if (length == 0) return;
    bodySize_ += length;
    body_.emplace_back(FileSlice{std::move(file), offset, length});
}

void Response::writeShared(SharedBytes bytes) {
    writeStatus(200);
    if (bytes->empty()) return;
    bodySize_ += bytes->size();
    body_.emplace_back(std::move(bytes));
}

void Response::writeMultipart(MultipartRanges body) {
    writeStatus(200);
    bodySize_ += body.length;
    body_.emplace_back(std::move(body));
}

std::optional<TakenOverConnection> Response::takeOver() {
    if (takenOver_) return std::nullopt;
    takenOver_ = true;
    auto pending = readBuffer_.data();
    // The bytes are copied out before consume, since `pending` only points into the read buffer.
    std::string bytesRead(static_cast<const char*>(pending.data()), pending.size());
    readBuffer_.consume(readBuffer_.size());
    return TakenOverConnection{std::move(socket_), std::move(bytesRead)};
}

bool statusAllowsBody(unsigned status) {
    return status >= 200 && status != 204 && status != 304;
}

std::string serializeHead(unsigned status, const http::fields& fields, std::uint64_t contentLength,
                          bool keepAlive, std::string_view date) {
    std::string out;
    out.reserve(256);
    out += "HTTP/1.1 ";
    out += std::to_string(status);
    out += ' ';
    out += http::obsolete_reason(static_cast<http::status>(status));
    out += "\r\n";
    for (const auto& field : fields) {
        if (field.name() == http::field::content_length || field.name() == http::field::date ||
            field.name() == http::field::connection)
            continue;  // the server writes these itself
        out += field.name_string();
        out += ": ";
        out += field.value();
        out += "\r\n";
    }
    out += "Date: ";
    out += date;
    out += "\r\n";
    if (statusAllowsBody(status)) {
        out += "Content-Length: ";
        out += std::to_string(contentLength);
        out += "\r\n";
    }
    if (!keepAlive) out += "Connection: close\r\n";
    out += "\r\n";
    return out;
}

std::string serializeReply(unsigned status, const http::fields& fields, std::string_view body,
                           bool headRequest, bool keepAlive, std::string_view date) {
    // A HEAD reply still announces the length of the body it leaves out, because the head is made
    // from body.size() either way.
    std::string out = serializeHead(status, fields, body.size(), keepAlive, date);
    if (statusAllowsBody(status) && !headRequest) out += body;
    return out;
}

} // namespace skarnveld
