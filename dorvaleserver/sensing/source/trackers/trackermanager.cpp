// TrackerManager: creation, look-up, removal and polling of the trackers.
#include <dorvalesensing/trackers/trackermanager.h>

#include <algorithm>
#include <utility>

#include <logging/logger.h>
#include <channels/channelobserver.h>

#include "meshing2.pb.h"
#include "planes.pb.h"
#include "raycast.pb.h"

namespace qv {
namespace {

// The first tracker of list for which matches is true; empty when none.
template <typename T, typename Match>
std::shared_ptr<T> FindFirst(const std::vector<std::shared_ptr<T>>& list, Match matches) {
    // Each item is dereferenced, so the lists must never hold a null pointer; the create methods
    // push only the results of make_shared.
    auto found = std::find_if(list.begin(), list.end(), [&](const std::shared_ptr<T>& item) { return matches(*item); });
    return found != list.end() ? *found : nullptr;
}

// Takes the first (or every) matching tracker out of list; the caller lets
// them go after dropping the manager's lock.
template <typename T, typename Match>
std::vector<std::shared_ptr<T>> TakeOut(std::vector<std::shared_ptr<T>>& list, Match matches, bool all) {
    // For example, with A, B, C in the list, B and C matching and all true, B is moved out, erase
    // returns the iterator to C, C follows, and A stays. With all false the loop stops after B. No
    // match gives an empty result and leaves the list as it was.
    std::vector<std::shared_ptr<T>> taken;
    for (auto it = list.begin(); it != list.end();) {
        if (matches(**it)) {
            taken.push_back(std::move(*it));
            // Erasing shifts the later items down, so the loop goes on from the iterator erase
            // returns; stepping past it as well would skip the next tracker.
            it = list.erase(it);
            if (!all) {
                break;
            }
        } else {
            ++it;
        }
    }
    return taken;
}

// Polls every tracker, even after one reported a change.
template <typename List>
bool PollAll(const List& list) {
    bool changed = false;
    for (const auto& tracker : list) {
        // The call stands left of the ||, so it runs whatever changed already holds. With the
        // operands the other way round, the first true would keep the later trackers from being
        // polled.
        changed = tracker->UpdateTracker() || changed;
    }
    return changed;
}

}  // namespace

TrackerManager::TrackerManager() = default;

TrackerManager::~TrackerManager() {
    // The trackers go before the work queues stop, because meshing and planes trackers are built
    // with pointers to those queues. ClearTrackers leaves the eye fixation tracker alone, so it is
    // released separately here.
    m_meshingClients.DestroyAllClients();
    ClearTrackers();
    std::shared_ptr<EyeFixationTracker> eye;
    {
        std::lock_guard lock(m_mutex);
        // Only the pointer is moved out under the lock. The reset below, which may run the
        // tracker's destructor, happens once the lock is free.
        eye = std::move(m_eyeFixationTracker);
    }
    eye.reset();
    StopWorkQueues();
}

void TrackerManager::StartWorkQueues() {
    m_meshingWorkQueue.Start();
    m_planesWorkQueue.Start();
}

void TrackerManager::StopWorkQueues() {
    m_planesWorkQueue.Stop();
    m_meshingWorkQueue.Stop();
}

// Eye fixation.

void TrackerManager::CreateEyeFixationTracker(std::shared_ptr<TransformDispatcher> dispatcher,
                                              ChannelObserver* stateObserver) {
    // Built before the lock is taken, which keeps the locked part down to the swap. After the swap
    // this local holds the previous tracker, if there was one; being declared before the lock it
    // is destroyed after it, so the old tracker is released unlocked.
    auto tracker = std::make_shared<EyeFixationTracker>(std::move(dispatcher), stateObserver);
    std::lock_guard lock(m_mutex);
    m_eyeFixationTracker.swap(tracker);
}

std::shared_ptr<EyeFixationTracker> TrackerManager::GetEyeFixationTracker() {
    std::lock_guard lock(m_mutex);
    // The caller gets its own reference, so the tracker stays alive even if another thread
    // replaces it right afterwards. Null until one has been created.
    return m_eyeFixationTracker;
}

bool TrackerManager::UpdateEyeFixationTracker() {
    std::lock_guard lock(m_mutex);
    // Without a tracker this reports no change. The lock is held for the whole poll, so creating
    // or replacing the tracker waits until it ends.
    return m_eyeFixationTracker && m_eyeFixationTracker->UpdateTracker();
}

// Hand gestures.

std::shared_ptr<HandGestureTracker> TrackerManager::CreateHandGestureTracker(
    int hand, std::shared_ptr<TransformDispatcher> dispatcher, ChannelObserver* stateObserver) {
    // There is no look-up by hand first: two calls for hand 0 put two trackers in the list.
    // GetHandGestureTracker then finds the older one, and one removal takes out just that one.
    auto tracker = std::make_shared<HandGestureTracker>(hand, std::move(dispatcher), stateObserver, m_handSample);
    std::lock_guard lock(m_mutex);
    m_handGestureTrackers.push_back(tracker);
    return tracker;
}

std::shared_ptr<HandGestureTracker> TrackerManager::GetHandGestureTracker(int hand) {
    std::lock_guard lock(m_mutex);
    return FindFirst(m_handGestureTrackers, [hand](const HandGestureTracker& t) { return t.GetHand() == hand; });
}

void TrackerManager::RemoveHandGestureTracker(int hand) {
    // Declared before the lock on purpose: locals are destroyed in reverse order, so the mutex is
    // released first and the tracker's destructor runs after that. Swapping the two lines would
    // run it under the lock. The other remove and clear methods rely on the same order.
    std::vector<std::shared_ptr<HandGestureTracker>> removed;
    std::lock_guard lock(m_mutex);
    removed = TakeOut(m_handGestureTrackers, [hand](const HandGestureTracker& t) { return t.GetHand() == hand; }, false);
}

void TrackerManager::ClearHandGestureTrackers() {
    std::vector<std::shared_ptr<HandGestureTracker>> removed;
    std::lock_guard lock(m_mutex);
    // Swapping with an empty vector empties the list in constant time under the lock, however many
    // trackers it holds.
    removed.swap(m_handGestureTrackers);
}

bool TrackerManager::UpdateHandGestureTrackers() {
    std::lock_guard lock(m_mutex);
    return PollAll(m_handGestureTrackers);
}

// Image targets.

std::shared_ptr<ImageTracker> TrackerManager::CreateImageTracker(uint64_t handle,
                                                                 std::shared_ptr<TransformDispatcher> dispatcher,
                                                                 IImageTargetProvider* provider) {
    // Held from the look-up to the push, so two threads asking for the same handle end up with one
    // shared tracker.
    std::lock_guard lock(m_mutex);
    if (auto existing = FindFirst(m_imageTrackers, [handle](const ImageTracker& t) { return t.GetID() == handle; })) {
        // For a known handle the dispatcher and provider passed in are ignored; the tracker keeps
        // those it was created with.
        return existing;
    }
    auto tracker = std::make_shared<ImageTracker>(handle, std::move(dispatcher), provider);
    m_imageTrackers.push_back(tracker);
    return tracker;
}

std::shared_ptr<ImageTracker> TrackerManager::GetImageTracker(uint64_t handle) {
    std::lock_guard lock(m_mutex);
    return FindFirst(m_imageTrackers, [handle](const ImageTracker& t) { return t.GetID() == handle; });
}

void TrackerManager::RemoveImageTracker(uint64_t handle) {
    std::vector<std::shared_ptr<ImageTracker>> removed;
    std::lock_guard lock(m_mutex);
    removed = TakeOut(m_imageTrackers, [handle](const ImageTracker& t) { return t.GetID() == handle; }, false);
}

void TrackerManager::ClearImageTrackers() {
    std::vector<std::shared_ptr<ImageTracker>> removed;
    std::lock_guard lock(m_mutex);
    removed.swap(m_imageTrackers);
}

bool TrackerManager::UpdateImageTrackers() {
    std::lock_guard lock(m_mutex);
    return PollAll(m_imageTrackers);
}

// Input controllers.

std::shared_ptr<InputControllerTracker> TrackerManager::CreateInputControllerTracker(
    ChannelObserver* stateObserver, std::shared_ptr<TransformDispatcher> dispatcher) {
    // Both arguments are checked before the lock and before any entry is made, so a refused call
    // leaves the map unchanged. The observer must be valid in any case for GetName below.
    if (stateObserver == nullptr) {
        LOG_ERROR("Invalid state channel passed to CreateInputControllerTracker");
        return nullptr;
    }
    if (!dispatcher) {
        LOG_ERROR("Invalid transform dispatcher passed to CreateInputControllerTracker");
        return nullptr;
    }
    const std::string name = stateObserver->GetName();
    std::lock_guard lock(m_mutex);
    // The channel name is the key. operator[] adds a null entry for a new name, which is filled
    // below under the same lock; for a known name the existing tracker is returned and the new
    // dispatcher and observer are not used.
    std::shared_ptr<InputControllerTracker>& entry = m_inputControllerTrackers[name];
    if (!entry) {
        entry = std::make_shared<InputControllerTracker>(std::move(dispatcher), stateObserver);
    }
    return entry;
}

std::shared_ptr<InputControllerTracker> TrackerManager::GetInputControllerTracker(const std::string& channelName) {
    std::lock_guard lock(m_mutex);
    // Uses find rather than operator[], so asking for an unknown name returns null without adding
    // an entry.
    auto found = m_inputControllerTrackers.find(channelName);
    return found != m_inputControllerTrackers.end() ? found->second : nullptr;
}

void TrackerManager::RemoveInputControllerTracker(const std::string& channelName) {
    std::shared_ptr<InputControllerTracker> removed;
    std::lock_guard lock(m_mutex);
    if (auto found = m_inputControllerTrackers.find(channelName); found != m_inputControllerTrackers.end()) {
        // The pointer is moved out before the erase; otherwise erasing the entry could destroy the
        // tracker while the lock is held.
        removed = std::move(found->second);
        m_inputControllerTrackers.erase(found);
    }
}

void TrackerManager::ClearInputControllerTrackers() {
    std::unordered_map<std::string, std::shared_ptr<InputControllerTracker>> removed;
    std::lock_guard lock(m_mutex);
    removed.swap(m_inputControllerTrackers);
}

bool TrackerManager::UpdateInputControllerTrackers() {
    std::lock_guard lock(m_mutex);
    bool changed = false;
    for (const auto& [name, tracker] : m_inputControllerTrackers) {
        // Written out because PollAll expects a list of pointers, not pairs. The null check covers
        // an entry left empty when constructing its tracker threw, and the poll again comes before
        // the || so that none is skipped.
        changed = (tracker && tracker->UpdateTracker()) || changed;
    }
    return changed;
}

// Meshing.

void TrackerManager::ForgetMeshingClient(uint64_t clientHandle) {
    // The manager's lock is not taken here; RemoveMeshingTrackersOfClient takes it for itself.
    m_meshingBlockStates->Forget(clientHandle);
    RemoveMeshingTrackersOfClient(clientHandle);
}

uint64_t TrackerManager::CreateMeshingTracker(uint64_t clientHandle, const sd::QVMeshingRequestMeshInfo& request) {
    auto tracker = std::make_shared<MeshingTracker>(clientHandle, request.extents(), &m_meshingWorkQueue,
                                                    m_meshingBlockStates);
    std::lock_guard lock(m_mutex);
    // Checked under the same lock as the push, so the list never grows past kMaxMeshingTrackers.
    // On refusal the tracker built above is dropped after the lock, and the caller must test for
    // kInvalidTrackerHandle. Removing a tracker makes room again.
    if (m_meshingTrackers.size() >= kMaxMeshingTrackers) {
        LOG_ERROR("Too many mesh-info requests outstanding (%zu), refusing another", kMaxMeshingTrackers);
        return kInvalidTrackerHandle;
    }
    m_meshingTrackers.push_back(tracker);
    return tracker->GetHandle();
}

std::shared_ptr<MeshingTracker> TrackerManager::GetMeshingTracker(uint64_t handle) {
    std::lock_guard lock(m_mutex);
    return FindFirst(m_meshingTrackers, [handle](const MeshingTracker& t) { return t.GetHandle() == handle; });
}

void TrackerManager::RemoveMeshingTracker(uint64_t handle) {
    std::vector<std::shared_ptr<MeshingTracker>> removed;
    std::lock_guard lock(m_mutex);
    removed = TakeOut(m_meshingTrackers, [handle](const MeshingTracker& t) { return t.GetHandle() == handle; }, false);
}

void TrackerManager::RemoveMeshingTrackersOfClient(uint64_t clientHandle) {
    std::vector<std::shared_ptr<MeshingTracker>> removed;
    std::lock_guard lock(m_mutex);
    // One client can have several requests outstanding, so this passes true to take them all,
    // unlike removal by handle.
    removed = TakeOut(
        m_meshingTrackers, [clientHandle](const MeshingTracker& t) { return t.GetClientHandle() == clientHandle; },
        true);
}

void TrackerManager::ClearMeshingTrackers() {
    std::vector<std::shared_ptr<MeshingTracker>> removed;
    std::lock_guard lock(m_mutex);
    removed.swap(m_meshingTrackers);
}

// Planes queries.

bool TrackerManager::CreatePlanesQueryTracker(const sd::QVPlanesQuery& query, uint64_t& handle) {
    std::lock_guard lock(m_mutex);
    // At the limit nothing is built and handle is left untouched, so the caller may read it only
    // when this returns true.
    if (m_planesQueryTrackers.size() >= kMaxPlanesQueryTrackers) {
        return false;
    }
    auto tracker = std::make_shared<PlanesQueryTracker>(query, &m_planesWorkQueue);
    m_planesQueryTrackers.push_back(tracker);
    handle = tracker->GetHandle();
    return true;
}

std::shared_ptr<PlanesQueryTracker> TrackerManager::GetPlanesQueryTracker(uint64_t handle) {
    std::lock_guard lock(m_mutex);
    return FindFirst(m_planesQueryTrackers, [handle](const PlanesQueryTracker& t) { return t.GetHandle() == handle; });
}

void TrackerManager::RemovePlanesQueryTracker(uint64_t handle) {
    std::vector<std::shared_ptr<PlanesQueryTracker>> removed;
    std::lock_guard lock(m_mutex);
    removed =
        TakeOut(m_planesQueryTrackers, [handle](const PlanesQueryTracker& t) { return t.GetHandle() == handle; }, false);
}

void TrackerManager::ClearPlanesQueryTrackers() {
    std::vector<std::shared_ptr<PlanesQueryTracker>> removed;
    std::lock_guard lock(m_mutex);
    removed.swap(m_planesQueryTrackers);
}

// Raycast queries.

uint64_t TrackerManager::CreateRaycastTracker(const sd::QVRaycastQuery& query) {
    // Unlike meshing and planes queries, raycasts have no upper limit here; each call adds a
    // tracker that stays listed until it is removed or cleared.
    std::lock_guard lock(m_mutex);
    auto tracker = std::make_shared<RaycastTracker>(query);
    m_raycastTrackers.push_back(tracker);
    return tracker->GetHandle();
}

std::shared_ptr<RaycastTracker> TrackerManager::GetRaycastTracker(uint64_t handle) {
    std::lock_guard lock(m_mutex);
    return FindFirst(m_raycastTrackers, [handle](const RaycastTracker& t) { return t.GetHandle() == handle; });
}

void TrackerManager::RemoveRaycastTracker(uint64_t handle) {
    std::vector<std::shared_ptr<RaycastTracker>> removed;
    std::lock_guard lock(m_mutex);
    removed = TakeOut(m_raycastTrackers, [handle](const RaycastTracker& t) { return t.GetHandle() == handle; }, false);
}

void TrackerManager::ClearRaycastTrackers() {
    std::vector<std::shared_ptr<RaycastTracker>> removed;
    std::lock_guard lock(m_mutex);
    removed.swap(m_raycastTrackers);
}

void TrackerManager::ClearTrackers() {
    // Each call takes and releases the lock by itself, so other threads can get in between two of
    // them. The eye fixation tracker is not among those cleared.
    ClearMeshingTrackers();
    ClearPlanesQueryTrackers();
    ClearRaycastTrackers();
    ClearInputControllerTrackers();
    ClearHandGestureTrackers();
    ClearImageTrackers();
}

}  // namespace qv
