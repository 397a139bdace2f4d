// The device modules against a scripted far end on an in-memory line: every addressing and every
// command frame is answered with bytes the test chooses, so that noise and the answers of other
// exchanges land exactly where they would do harm.
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/serial_fake.h"
#include "server/core/errorsys.h"
#include "server/core/port.h"
#include "server/core/protocol.h"
#include "server/core/run.h"
#include "server/core/tests/test_support.h"
#include "server/devices/cardreader.h"
#include "server/devices/device.h"
#include "server/devices/printer.h"
#include "server/devices/tests/device_fixture.h"

namespace {

using device_test::Event;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t PRINTER_1 = 0xD8; // id 89
constexpr std::uint8_t READERS = 0xF7;   // id 120

Bytes bytes(std::initializer_list<int> list) {
    Bytes b;
    for (int v : list)
        b.push_back(static_cast<std::uint8_t>(v));
    return b;
}

// A unit's answer frame for a text of plain characters: the text, ACK, the 8-bit sum.
Bytes answer_frame(const std::string& text) {
    Bytes b(text.begin(), text.end());
    std::uint8_t sum = 0;
    for (unsigned char c : text)
        sum = static_cast<std::uint8_t>(sum + c);
    b.push_back(ACK);
    b.push_back(sum);
    return b;
}

std::vector<Event> events;
void capture_event(int event, int unit, const char* text) { events.push_back(Event{event, unit, text}); }

std::shared_ptr<platform::FakeSerialLine> fake;
void open_fake_link() { io_open_device(0, fake->make_device()); }
void beep() {}

// The far end: the last address byte chooses the device; an addressing gets the next scripted
// answer for that device (status 0 and ACK when none is left), a command frame the next scripted
// answer for its text ("N" when none is left). Everything the master writes is kept.
class ScriptedLine : public testing::Test {
protected:
    void SetUp() override {
        test_support::reset_server_state();
        events.clear();
        fake = platform::FakeSerialLine::create();
        fake->set_instant_timeouts(true);
        fake->set_responder([this](const Bytes& written) { return respond(written); });
        card_set_beep(beep);
    }
    void TearDown() override {
        error_discard();
        server_close_all();
        card_set_beep(nullptr);
        fake.reset();
        test_support::reset_server_state();
    }
    void start(const std::string& settings) {
        test_support::write_file(dir_.path() / "ZSYS.INI", settings);
        ServerTable table = device_module_table();
        table.modules[MODULE_IO].open = open_fake_link;
        table.hooks.host_event_raise = capture_event;
        server_set_table(table);
        server_open_all();
        ASSERT_EQ(error_pending(), 0) << error_recorded_text(0);
    }
    void on_addressing(std::uint8_t address_byte, Bytes answer) {
        std::lock_guard<std::mutex> guard(mutex_);
        addressings_[address_byte].push_back(std::move(answer));
    }
    void on_command(const std::string& command, Bytes answer) {
        std::lock_guard<std::mutex> guard(mutex_);
        commands_[command].push_back(std::move(answer));
    }
    std::vector<std::string> commands_seen() {
        std::lock_guard<std::mutex> guard(mutex_);
        return seen_;
    }

    test_support::ScratchDir dir_;

private:
    Bytes respond(const Bytes& written) {
        std::lock_guard<std::mutex> guard(mutex_);
        if (written.size() == 1 && (written[0] & 0x80)) {
            address_byte_ = written[0];
            return {};
        }
        if (!written.empty() && written.back() == ENQ) {
            auto& queue = addressings_[address_byte_];
            if (queue.empty())
                return bytes({0x80, ACK});
            Bytes answer = queue.front();
            queue.pop_front();
            return answer;
        }
        if (written.size() >= 3 && written[0] == STX) {
            std::string command(written.begin() + 1, written.end() - 2);
            command = command.substr(0, command.find('\0'));
            seen_.push_back(command);
            auto& queue = commands_[command];
            if (queue.empty())
                return answer_frame("N");
            Bytes answer = queue.front();
            queue.pop_front();
            return answer;
        }
        return {};
    }

    std::mutex mutex_;
    std::uint8_t address_byte_ = 0;
    std::map<std::uint8_t, std::deque<Bytes>> addressings_;
    std::map<std::string, std::deque<Bytes>> commands_;
    std::vector<std::string> seen_;
};

const char* const ONE_PRINTER = "[PRINTER]\nMAX = 1\n\n[DISPLAY]\nMAX = 0\n\n[CARD_READER]\nMAX = 0\n\n";
const char* const ONE_READER = "[PRINTER]\nMAX = 0\n\n[DISPLAY]\nMAX = 0\n\n[CARD_READER]\nMAX = 1\n\n";

// Two bytes of noise can look like a status and its ACK: a status without bit 7, one without its
// ACK, or one that something follows is no status. A real status change after them still counts.
TEST_F(ScriptedLine, PrinterTakesNoStatusFromNoise) {
    start(ONE_PRINTER);
    const Bytes noise[] = {bytes({0x44, ACK}), bytes({0x84, ACK, 0x80}), bytes({0xC4, 0x17}),
                           bytes({0x84, 0x84, ACK})};
    for (const Bytes& n : noise)
        on_addressing(PRINTER_1, n);
    for (std::size_t i = 0; i < std::size(noise); ++i)
        printer_run();
    EXPECT_THAT(events, IsEmpty());
    EXPECT_EQ(printer_last_status(0), 0);
    EXPECT_EQ(error_pending(), 0);

    on_addressing(PRINTER_1, bytes({0x84, ACK}));
    printer_run();
    EXPECT_THAT(events, ElementsAre(Event{1, 0, ""}));
    EXPECT_EQ(printer_last_status(0), 0x84);
}

// With UNPLUGG_ERROR = 1 a failed poll stays an error, and what it read is no status either.
TEST_F(ScriptedLine, FailedPollOfAnUnplugErrorPrinterDeliversNoStatus) {
    start(std::string(ONE_PRINTER) + "[PRINTER_SETTING_1]\nUNPLUGG_ERROR = 1\n\n");
    on_addressing(PRINTER_1, bytes({0x84, ACK}));
    printer_run();
    ASSERT_THAT(events, ElementsAre(Event{1, 0, ""}));
    events.clear();
    on_addressing(PRINTER_1, bytes({0xC6, 0x17}));
    printer_run();
    EXPECT_EQ(error_pending(), 115);
    EXPECT_THAT(events, IsEmpty());
    EXPECT_EQ(printer_last_status(0), 0);
}

// The answer of another exchange arrives first and the reader's own right behind it: the card
// event carries the reader's answer.
TEST_F(ScriptedLine, CardEventCarriesTheReadersOwnAnswer) {
    start(ONE_READER);
    on_addressing(READERS, bytes({0x90, ACK}));
    Bytes stale_then_own = answer_frame("Y x00");
    const Bytes own = answer_frame("4711");
    stale_then_own.insert(stale_then_own.end(), own.begin(), own.end());
    on_command("GRS", stale_then_own);
    on_command("GRS", own);
    card_run();
    EXPECT_THAT(events, ElementsAre(Event{6, 0, "4711"}));
}

TEST_F(ScriptedLine, ReaderStatusThatSomethingFollowsAsksForNothing) {
    start(ONE_READER);
    on_addressing(READERS, bytes({0x90, ACK, 0x80}));
    on_command("GRS", answer_frame("4711"));
    card_run();
    EXPECT_THAT(commands_seen(), IsEmpty());
    EXPECT_THAT(events, IsEmpty());
}

} // namespace
