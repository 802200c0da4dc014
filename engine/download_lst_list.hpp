// One zone's index download: tries the zone's index URLs once each, in order,
// until one delivers a 2xx body, and hands the text and its URL to the zone.
// Owned by its zone; runs on the event-loop thread only.
#pragma once

#include <boost/beast/http/status.hpp>
#include <boost/system/error_code.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "framework/callback_wrapper.hpp"
#include "network/url.hpp"

namespace mr {
class update_manager_t;
namespace network {
class fetcher_t;
}

namespace task {

class download_lst_list_t : public util::callback_wrapper_t {
 public:
  // (error, index text, base URL for the zone's files); called once per start.
  using done_t = std::function<void(boost::system::error_code, std::string, network::url_t)>;

  // Builds the task's own fetcher from the manager's settings.
  download_lst_list_t(update_manager_t* manager, std::string zone_name, done_t on_done);
  ~download_lst_list_t();
  download_lst_list_t(const download_lst_list_t&) = delete;
  download_lst_list_t& operator=(const download_lst_list_t&) = delete;

  // Begins with the first URL of `urls`; an empty list reports no servers at once.
  void start();
  // Cancels the fetch in flight, which then reports the cancellation; else nothing.
  void stop();

  update_manager_t* manager;
  std::string zone_name;
  done_t on_done;
  std::unique_ptr<network::fetcher_t> fetcher;
  // Not tried yet, next at the front; the zone fills it before start.
  std::deque<network::url_t> urls;

 private:
  void download_next();
  void on_lst_fetched(boost::system::error_code ec, std::string body, boost::beast::http::status status,
                      network::url_t entry);
};

}  // namespace task
}  // namespace mr
