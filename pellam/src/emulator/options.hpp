// The option text of the emulator driver: "emulator:OPTION,OPTION,...".
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <cardimage/image.hpp>

#include "emulator/timing.hpp"

namespace pellam::emulated {

struct CardFile {
    std::filesystem::path path;
    std::optional<cardimage::Family> hint;  // settles what a raw file cannot say by its size
};

struct Options {
    std::vector<CardFile> cards;
    bool demo = false;                    // the demo cards, besides any files
    std::vector<std::string> demo_names;  // demo=NAME;NAME: these demo cards instead
    bool write_back = false;              // rw: every change goes back to its image file
    bool trace = false;
    bool trace_keys = false;  // trace=keys: key bytes in the clear
    bool real_time = false;   // every exchange takes as long as on a real reader
    emulator::UsbTiming usb;  // the USB link that the timing model puts between host and reader
    bool timing = false;      // the time the session would take on a real reader, printed at the end
    double time_scale = 1.0;  // a link_read with no reply waits time-out x this, in milliseconds
    // rw: how long link_init waits for another process to let go of an image before it fails.
    std::chrono::milliseconds lock_wait{10000};
    // out=FILE: the cards whose UIDs the file lists are out of the field, read again before
    // every frame, so that another process can take cards out and put them back.
    std::optional<std::filesystem::path> out_file;
    // capture=FILE: the frames on the air into FILE, .pcapng or proxmark3 .trace.
    std::string capture;
    // uidfrom=: which UID an image takes where its UID line and its memory disagree.
    cardimage::UidFrom uid_from = cardimage::UidFrom::Agree;
};

// Returns none and fills error with a sentence when the text is not a valid option list.
std::optional<Options> parse_options(std::string_view text, std::string& error);

}  // namespace pellam::emulated
