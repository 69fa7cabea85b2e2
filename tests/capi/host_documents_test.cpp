// Documents the host hands to orvex_set_model_config and
// orvex_mcp_register_service: hostile texts fail with the export's ordinary
// result code and a parse or type error in the log (text that is not UTF-8
// with ORVEX_ERR_INVALID_ARGUMENT before it is read), and a malformed document
// never puts the key it carries into a log line or an event. Also a database
// path that holds something else.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "capi/context.h"
#include "core/text_encoding.h"
#include "orvex_c.h"
#include "support/capture_logger.h"
#include "support/hostile_documents.h"
#include "support/temp_dir.h"

namespace orvex {
namespace {

ORVEX_THREADED_SUITE(HostDocumentsTest);
class HostDocumentsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ctx_ = orvex_init((dir_.path() / "base").c_str(), nullptr, nullptr);
        ASSERT_NE(ctx_, nullptr);
        ctx_->logger->sinks().push_back(log_);
        ASSERT_EQ(orvex_set_event_handler(ctx_, &HostDocumentsTest::OnEvent, this), ORVEX_OK);
    }
    void TearDown() override {
        if (ctx_) {
            EXPECT_EQ(orvex_free(ctx_), ORVEX_OK);
        }
    }

    static void OnEvent(const orvex_event_t* event, void* user) {
        auto* self = static_cast<HostDocumentsTest*>(user);
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->events_.push_back(std::string(event->type) + " " + event->data);
        }
        orvex_free_event(self->ctx_, event);
    }

    // Every log line and event text that holds `fragment`.
    std::vector<std::string> Mentions(const std::string& fragment) {
        std::vector<std::string> found;
        for (const std::string& line : log_->Lines()) {
            if (line.find(fragment) != std::string::npos) found.push_back(line);
        }
        std::lock_guard<std::mutex> lock(mutex_);
        for (const std::string& event : events_) {
            if (event.find(fragment) != std::string::npos) found.push_back(event);
        }
        return found;
    }

    test::TempDir dir_;
    std::shared_ptr<test::CaptureSink> log_ = std::make_shared<test::CaptureSink>();
    orvex_context* ctx_ = nullptr;
    std::mutex mutex_;
    std::vector<std::string> events_;
};

struct Export {
    const char* name;
    orvex_result_t (*call)(orvex_context*, const char*);
    orvex_result_t failure;
};

const Export kExports[] = {
    {"orvex_set_model_config", orvex_set_model_config, ORVEX_ERR_CONFIG},
    {"orvex_mcp_register_service", orvex_mcp_register_service, ORVEX_ERR_INVALID_ARGUMENT},
};

TEST_F(HostDocumentsTest, HostileDocumentsFailWithTheExportsOrdinaryError) {
    for (const Export& e : kExports) {
        for (const test::HostileDocument& doc : test::HostileDocuments()) {
            // An empty text is refused before it is read.
            if (doc.text.empty()) continue;
            SCOPED_TRACE(std::string(e.name) + " " + doc.name);
            log_->Clear();
            // Text that is not UTF-8 is the host's fault, refused before it is read.
            if (!IsValidUtf8(doc.text)) {
                EXPECT_EQ(e.call(ctx_, doc.text.c_str()), ORVEX_ERR_INVALID_ARGUMENT);
                EXPECT_EQ(Mentions(" is not valid UTF-8").size(), 1u);
                continue;
            }
            EXPECT_EQ(e.call(ctx_, doc.text.c_str()), e.failure);
            const std::string kind = doc.parses ? "type_error" : "parse_error";
            EXPECT_EQ(Mentions("[error] SDK Error: [json.exception." + kind).size(), 1u)
                << (log_->Lines().empty() ? "(no log)" : log_->Lines().back());
        }
    }
    // The context still works.
    EXPECT_EQ(orvex_set_model_config(ctx_, R"({"provider":"p","models":[{"id":"m"}]})"), ORVEX_OK);
}

TEST_F(HostDocumentsTest, AMalformedDocumentNeverShowsItsKey) {
    const std::string key = "sk-live-4f9a8c7e6d5b4a3f2e1d";
    const std::string model = R"({"provider":"openai","baseUrl":"http://127.0.0.1:9","apiKey":")";
    const std::string service = R"({"name":"srv","url":"http://127.0.0.1:9/mcp","auth_token":")";
    struct Case {
        const Export& to;
        std::string text;
    };
    const Case cases[] = {
        {kExports[0], model + key + "\n" + key + R"("})"},  // a raw line feed inside the key
        {kExports[0], model + key},                          // cut off inside the key
        {kExports[0], model + key + "\""},                   // cut off right after it
        {kExports[0], model + key + R"(" "x":1})"},          // a missing comma after it
        {kExports[1], service + key + "\n" + R"("})"},
        {kExports[1], service + key},
        {kExports[1], service + key + R"(", "timeout": })"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.to.name) + " " + c.text);
        log_->Clear();
        EXPECT_EQ(c.to.call(ctx_, c.text.c_str()), c.to.failure);
        EXPECT_EQ(Mentions("[error] SDK Error: [json.exception.parse_error").size(), 1u);
        // Any eight bytes of the key would be too many.
        for (size_t at = 0; at + 8 <= key.size(); at += 4) EXPECT_EQ(Mentions(key.substr(at, 8)), std::vector<std::string>{});
    }
}

// The engine's own store is SQLite, which never writes over a file that is
// not a database: whatever such a file held is still there after start-up
// and a write were tried against it.
TEST(HostStores, AFileThatIsNotADatabaseKeepsItsBytes) {
    test::TempDir dir;
    const std::filesystem::path db = dir.path() / "orvex.db";
    const std::string bytes = R"({"sessions":[{"id":"kept"}]})";
    std::ofstream(db, std::ios::binary) << bytes;
    orvex_context* ctx = orvex_init((dir.path() / "base").c_str(), nullptr, db.c_str());
    if (ctx) {
        char* id = nullptr;
        EXPECT_NE(orvex_session_create(ctx, "t", nullptr, &id), ORVEX_OK);
        orvex_free_string(id);
        EXPECT_EQ(orvex_free(ctx), ORVEX_OK);
    }
    std::ifstream in(db, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes);
}

}  // namespace
}  // namespace orvex
