// The generated text walkers: which types carry texts, the paths and the
// order of the visits (nested, repeated, one of several), bytes left out,
// and the stop at a refusal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dorvale.pb.h"
#include "headposecommands.pb.h"
#include "imagetracking.pb.h"
#include "sparsedevicerequests.pb.h"

#include <messaging/messagetexts.h>

namespace qv {
namespace {

// Records every visit as "path=text"; refuses the visit of refusePath.
class RecordingTextVisitor : public MessageTextVisitor {
public:
    explicit RecordingTextVisitor(std::string refusePath = "") : m_refusePath(std::move(refusePath)) {}

    bool VisitText(const std::string& text, const std::string& path) override {
        visits.push_back(path + "=" + text);
        return path != m_refusePath;
    }

    std::vector<std::string> visits;

private:
    std::string m_refusePath;
};

TEST(MessageTextsTest, CarriesNamesTheTypesWithAStringAtAnyDepth) {
    struct Case {
        const char* typeName;
        bool carries;
    };
    const Case cases[] = {
        {"qv.sd.SetNodeName", true},                              // its own and a nested one
        {"qv.sd.DeleteNodes", true},                              // only in repeated messages
        {"qv.sd.SetDeviceConfiguration", true},                   // in a one-of of a nested message
        {"qv.sd.QVImageTrackerAddTargetFromArray", true},         // nested name beside bytes
        {"qv.sd.HeadposeSetPosition", false},                     // numbers only
        {"qv.sd.ClearScene", false},                              // nothing
        {"no.such.Type", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MessageTexts::Carries(c.typeName), c.carries) << c.typeName;
    }
}

TEST(MessageTextsTest, WalkVisitsEveryTextSetWithItsPathInFieldOrder) {
    sd::SetNodeName rename;
    rename.mutable_node_id()->set_uuid("id");
    rename.set_name("Lamp");
    RecordingTextVisitor renameVisitor;
    EXPECT_TRUE(MessageTexts::Walk(rename, renameVisitor));
    EXPECT_EQ(renameVisitor.visits, (std::vector<std::string>{"node_id.uuid=id", "name=Lamp"}));

    sd::SetDeviceConfiguration configuration;
    cfg::ConfigurationSetting* text = configuration.add_settings();
    text->set_name("DefaultRoomPath");
    text->mutable_value()->set_string_value("/rooms/a.room");
    cfg::ConfigurationSetting* number = configuration.add_settings();
    number->set_name("UpdateHertz");
    number->mutable_value()->set_int_value(60);
    RecordingTextVisitor configurationVisitor;
    EXPECT_TRUE(MessageTexts::Walk(configuration, configurationVisitor));
    EXPECT_EQ(configurationVisitor.visits,
              (std::vector<std::string>{"settings[0].name=DefaultRoomPath",
                                        "settings[0].value.string_value=/rooms/a.room",
                                        "settings[1].name=UpdateHertz"}));

    // An optional text left unset is not visited; bytes are data.
    sd::CreatePrimitive create;
    create.set_type(sd::PrimitiveType_Cube);
    RecordingTextVisitor createVisitor;
    EXPECT_TRUE(MessageTexts::Walk(create, createVisitor));
    EXPECT_TRUE(createVisitor.visits.empty());

    sd::QVImageTrackerAddTargetFromArray add;
    add.mutable_target_settings()->set_name("Poster");
    add.set_image_data(std::string(64, 'x'));
    RecordingTextVisitor addVisitor;
    EXPECT_TRUE(MessageTexts::Walk(add, addVisitor));
    EXPECT_EQ(addVisitor.visits, (std::vector<std::string>{"target_settings.name=Poster"}));
}

TEST(MessageTextsTest, ARefusedVisitStopsTheWalkAndNamesItsPath) {
    sd::SetLogParameters request;
    for (const char* parameter : {"-V4", "--logfile=/tmp/a", "--nocolor"}) {
        request.add_parameters(parameter);
    }
    RecordingTextVisitor visitor("parameters[1]");
    std::string failedPath;
    EXPECT_FALSE(MessageTexts::Walk(request, visitor, &failedPath));
    EXPECT_EQ(failedPath, "parameters[1]");
    EXPECT_EQ(visitor.visits.size(), 2u);
}

}  // namespace
}  // namespace qv
