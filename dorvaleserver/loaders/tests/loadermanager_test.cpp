// The loaders' joint state: counting, stop requests that reach only the loads
// they were meant for, and the load-error record.
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>

#include <json/value.h>

#include <dorvaleloaders/loadermanager.h>

namespace qv {
namespace {

TEST(LoaderManager, ErrorsAreTakenOnceOneMessagePerLine) {
    LoaderManager loaders;
    loaders.TakeLoadErrors();
    EXPECT_EQ(loaders.TakeLoadErrors(), "");

    loaders.GetRoomLoader().LogLoadError("A %d", 1);
    loaders.GetRoomLoader().LogLoadError("B");
    loaders.GetNodeLoader().LogLoadError("C");
    loaders.GetSessionLoader().LogLoadError("D");
    // Node, room, then session loader; each message on its own line, also
    // where one loader's text meets the next.
    EXPECT_EQ(loaders.TakeLoadErrors(), "C\nA 1\nB\nD");
    EXPECT_EQ(loaders.TakeLoadErrors(), "");

    const std::string longText(2000, 'x');
    loaders.GetNodeLoader().LogLoadError("%s", longText.c_str());
    EXPECT_EQ(loaders.TakeLoadErrors(), std::string(1023, 'x'));
}

// The last resort of every load step: what a step throws is recorded as the
// load's error and the step fails; nothing leaves the loader.
TEST(LoaderManager, AStepThatThrowsFailsWithARecordedErrorInsteadOfEscaping) {
    LoaderManager loaders;
    loaders.TakeLoadErrors();
    RoomLoader& rooms = loaders.GetRoomLoader();
    EXPECT_TRUE(rooms.RunGuarded("good.json", [] { return true; }));
    EXPECT_EQ(loaders.TakeLoadErrors(), "");
    bool result = true;
    EXPECT_NO_THROW(result = rooms.RunGuarded("r.json", [] {
        const Json::Value text("red");
        return text["r"].isNull();  // jsoncpp throws: member access on a string
    }));
    EXPECT_FALSE(result);
    const std::string errors = loaders.TakeLoadErrors();
    EXPECT_NE(errors.find("Failed to load r.json, unexpected content: "), std::string::npos) << errors;
    EXPECT_NE(errors.find("requires objectValue"), std::string::npos) << errors;
    EXPECT_FALSE(loaders.GetSessionLoader().RunGuarded("s.json", []() -> bool { throw std::bad_alloc(); }));
    EXPECT_NE(loaders.TakeLoadErrors().find("Failed to load s.json"), std::string::npos);
}

TEST(LoaderManager, AStopReachesTheRunningLoadsOfBusyLoadersOnly) {
    LoaderManager loaders;
    ASSERT_FALSE(loaders.IsLoading());
    {
        ActiveLoad first(loaders.GetNodeLoader());
        EXPECT_TRUE(loaders.IsLoading());
        EXPECT_TRUE(loaders.GetNodeLoader().IsLoading());
        EXPECT_FALSE(loaders.GetRoomLoader().IsLoading());

        loaders.StopLoading();
        EXPECT_TRUE(first.IsCancelled());

        // A load started after the stop runs, and the earlier load stays
        // stopped: the stop is not withdrawn by the new load.
        ActiveLoad second(loaders.GetNodeLoader());
        EXPECT_FALSE(second.IsCancelled());
        EXPECT_TRUE(first.IsCancelled());

        // The idle room loader was not touched: its next load runs.
        ActiveLoad room(loaders.GetRoomLoader());
        EXPECT_FALSE(room.IsCancelled());
    }
    EXPECT_FALSE(loaders.IsLoading());
    // A stop with nothing running cancels nothing still to come.
    loaders.StopLoading();
    ActiveLoad later(loaders.GetRoomLoader());
    EXPECT_FALSE(later.IsCancelled());
}

TEST(LoaderManager, ALoadMovedIntoItsThreadIsCountedOnce) {
    LoaderManager loaders;
    {
        ActiveLoad load(loaders.GetRoomLoader());
        ActiveLoad moved(std::move(load));
        EXPECT_TRUE(loaders.IsLoading());
    }
    EXPECT_FALSE(loaders.IsLoading());
    EXPECT_TRUE(loaders.WaitForLoads(0));
}

}  // namespace
}  // namespace qv
