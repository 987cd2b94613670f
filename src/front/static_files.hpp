#pragma once
// The game page: files and folder listings from the page folder.
//
// A file is opened once, and its kind, size and time come from the open
// handle, so a reply describes one state of the file. File bytes never
// enter the Response: it records slices (file, offset, length) among its
// body pieces, and the connection sends them in order, memory bytes gathered
// in front of each slice; a file that shrank under its slice ends the
// connection. A multipart reply records only how to make its parts (the
// Range field, still in the request's head, and the file); they are made
// as the reply is sent, a piece at a time. The type table is built once, from the built-in types and the
// system's list (/etc/mime.types; the registry on Windows).

#include "front/type_table.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

#include <boost/asio/awaitable.hpp>
#include <string_view>

namespace skarnveld {

// Answers one request from the folder `root`: redirects to canonical paths,
// files (with conditional and range requests, typed by `types` or by their
// content), listings of folders without an index.html, and plain-text
// errors. Listings are built off the worker and shared (`listingOffWorker`).
boost::asio::awaitable<void> serveStatic(Response& response, const Request& request, std::string_view root, const TypeTable& types);

} // namespace skarnveld
