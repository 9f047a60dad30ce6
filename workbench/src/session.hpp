// What the page works on: the reader, the images open in the page (read from cards or opened from
// the folder), and the exchanges of the session. Each call is one request of the API; the server
// makes them one at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <cardimage/files.hpp>
#include <cardimage/image.hpp>
#include <nlohmann/json.hpp>
#include <talvex/jobs.hpp>

#include "folder.hpp"
#include "workbench/workbench.hpp"

namespace workbench {

using Json = nlohmann::ordered_json;

// A request the page should not have made, or one the card or the rules refused: the HTTP status
// and why.
class ApiError : public std::runtime_error {
  public:
    ApiError(int status, const std::string& why) : std::runtime_error(why), status_(status) {}
    int status() const noexcept { return status_; }

  private:
    int status_;
};

struct Exchange {
    double at_ms;           // since the session started
    std::string operation;  // what the page asked for: "field", "read D3401C7A", ...
    std::string what;
    std::uint8_t status;
};

// One image open in the page.
struct Document {
    int id = 0;
    std::string name;
    cardimage::Image image;
    // Read from a card: the card, the image as read (what a write is compared with) and the keys
    // that opened each sector.
    std::optional<talvex::CardInfo> card;
    cardimage::Image as_read;
    std::vector<talvex::SectorDump> sectors;
    // Units whose content may lock for good, which the user has confirmed.
    std::set<std::size_t> lock_confirmed;
};

class Session {
  public:
    Session(Options options);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    Json info() const;
    Json field();
    Json read_card(const Json& request);
    Json files(const std::string& relative) const;
    Json open_file(const Json& request);
    Json save_file(const Json& request);
    Json documents() const;
    Json document(int id) const;
    Json reveal(const Json& request) const;
    Json edit(const Json& request);
    Json write_plan(int id) const;
    Json write(const Json& request);
    Json diff(int a, int b) const;
    Json trace(std::size_t since) const;
    Json access_table() const;
    Json access_encode(const Json& request) const;
    Json ndef_read(const Json& request);
    Json ndef_write(const Json& request);

    // Told of each exchange by the client library.
    void record(const std::string& what, std::uint8_t status);

  private:
    Document& doc(int id);
    const Document& doc(int id) const;
    Document& add(Document d);
    talvex::CardInfo card_in_field(const std::string& uid_hex);

    Options options_;
    Folder folder_;
    std::map<int, Document> documents_;
    int next_id_ = 1;
    std::vector<talvex::CardInfo> field_;
    std::vector<Exchange> exchanges_;
    std::string operation_;
    std::size_t dropped_ = 0;
    std::chrono::steady_clock::time_point started_;
};

// The unit's bytes as the page shows them: two hex digits, "??" for a byte not known, "**" for a
// byte of a key not revealed.
std::vector<std::string> shown_bytes(const cardimage::Image& image, std::size_t unit, bool reveal);
// What a unit of an image is: "manufacturer", "data", "value", "trailer", "lock", "otp",
// "config", "secret" or "length" (the Type 4 file's first bytes).
std::string unit_kind(const cardimage::Image& image, std::size_t unit);
// Per unit, the bytes that differ (an unknown byte differs from any known one).
std::vector<std::vector<std::size_t>> changed_bytes(const cardimage::Image& a, const cardimage::Image& b);

}  // namespace workbench
