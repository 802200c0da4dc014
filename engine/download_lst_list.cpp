/*
 * Fetches one zone's index by walking the queued URLs. Each fetch either ends the task through
 * on_done or moves on to the next URL. Transport errors, non-2xx statuses and ".lzma" bodies that
 * fail to unpack are logged and skipped. A cancellation, or a list that runs out, ends it with an
 * error code. A good body is unpacked when its URL path ends in ".lzma" and is returned together
 * with that URL.
 */
#include "engine/download_lst_list.hpp"

#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <exception>
#include <utility>

#include "engine/update_manager.hpp"
#include "files/lzma.hpp"
#include "framework/error.hpp"
#include "framework/log.hpp"
#include "network/fetcher.hpp"

namespace mr::task {

namespace http = boost::beast::http;

download_lst_list_t::download_lst_list_t(update_manager_t* manager_, std::string zone_name_, done_t on_done_)
    : manager(manager_),
      zone_name(std::move(zone_name_)),
      on_done(std::move(on_done_)),
      fetcher(make_task_fetcher(*manager_)) {}

download_lst_list_t::~download_lst_list_t() = default;

void download_lst_list_t::start() { download_next(); }

void download_lst_list_t::stop() { fetcher->cancel(); }

void download_lst_list_t::download_next() {
  // Reached at start with an empty list or after every URL has failed; the zone then gets
  // EC_NO_UPDATE_SERVERS with empty text and URL.
  if (urls.empty()) {
    // The zone and the manager log the outcome.
    on_done(mv::make_error_code(mv::EC_NO_UPDATE_SERVERS), std::string(), network::url_t());
    return;
  }
  // entry keeps the URL as queued, for the ".lzma" test and the returned base; only request gets
  // the index scheme.
  network::url_t entry = urls.front();
  urls.pop_front();
  network::url_t request = entry;
  request.set_scheme(index_scheme(manager->use_https));

  if (fw_log_threshold <= fw_level_info)
    fw_log(fw_level_info, "Zone " + zone_name + ": Started download LST from " + request.to_string());

  // The index is held in memory before its signature is checked: a body that never
  // ends must not take the memory with it. Unpacked, an index is held to this bound too.
  fetcher->download_to_string(std::move(request),
                              wrap([this, entry](boost::system::error_code ec, std::string body, http::status status) {
                                on_lst_fetched(ec, std::move(body), status, entry);
                              }),
                              file::lzma_max_size);
}

void download_lst_list_t::on_lst_fetched(boost::system::error_code ec, std::string body, http::status status,
                                         network::url_t entry) {
  // A stop ends the task at once with the cancellation code, and the remaining URLs are not tried.
  if (ec == boost::asio::error::operation_aborted) {
    on_done(ec, std::string(), network::url_t());
    return;
  }
  if (ec) {
    std::string message = ec.message();
    // The fetch stopped at file::lzma_max_size bytes of body, so the limit is added to the logged
    // message before the next URL is tried.
    if (ec == http::error::body_limit)
      message += ": an index may not be longer than " + std::to_string(file::lzma_max_size) + " bytes";
    if (fw_log_threshold <= fw_level_warning)
      fw_log(fw_level_warning, "Zone " + zone_name + ": LST download failed with error: " + message);
    download_next();
    return;
  }
  if (http::to_status_class(status) != http::status_class::successful) {
    if (fw_log_threshold <= fw_level_warning)
      fw_log(fw_level_warning, "Zone " + zone_name + ": LST download failed with not successful status: " +
                                   std::string(http::obsolete_reason(status)));
    download_next();
    return;
  }

  if (fw_log_threshold <= fw_level_info) fw_log(fw_level_info, "Zone " + zone_name + ": LST Download finished");
  std::string text;
  const std::string& path = entry.path();
  // Decided by the queued URL's path, not the response: "a/version2.lst.lzma" is unpacked and
  // "a/version2.lst" is used as is. A failed unpack moves on like a failed fetch.
  if (path.size() >= 5 && path.compare(path.size() - 5, 5, ".lzma") == 0) {
    try {
      text = file::lzma_decompress(body.data(), body.size());
    } catch (const std::exception& e) {
      if (fw_log_threshold <= fw_level_error)
        fw_log(fw_level_error,
               "Zone " + zone_name + ": Error while decoding lzma buffer: " + std::string(fw_exception_text(e)));
      download_next();
      return;
    }
  } else {
    text = std::move(body);
  }

  entry.set_scheme(file_scheme(manager->use_https));
  // ec is clear on this path, so the zone sees success together with the text and the URL in its
  // new scheme.
  on_done(ec, std::move(text), std::move(entry));
}

}  // namespace mr::task
