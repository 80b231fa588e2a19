/*
 * Decodes a track on a second thread while the calling thread writes the chunks. A fixed set of
 * batches circulates between them: the decoder fills an empty one, the writer drains it and gives
 * it back. When no batch is empty the decoder waits, which bounds the audio in flight. A failure
 * on either side ends both, and the thread is joined before the relay it refers to goes away.
 */
#include "CoreDomain/Speakers/SpeakerDecodeRelay.hpp"

#include <array>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "CoreDomain/Work/WorkThread.hpp"
#include "CoreJS/Mutex.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane {

namespace {

constexpr std::size_t relayStackBytes = 1'048'576;
constexpr std::size_t chunksPerBatch = 128;
// A batch is handed over at whichever limit it reaches first. The byte count is tested after a
// chunk is added, so a batch can exceed this by part of that chunk.
constexpr std::size_t bytesPerBatch = 262'144;
constexpr std::size_t batchCount = 16;

// Thrown through the decoder when the writing side has given up.
struct WriterStopped {};

// Chunks are copied into slots that keep their buffers, so a long track
// allocates nothing once the batches have grown.
struct Batch {
    std::vector<SavedAudioChunk> chunks;
    std::size_t used = 0;
    std::size_t bytes = 0;
};

struct Relay {
    Mutex lock;
    std::condition_variable changed;
    std::array<Batch, batchCount> storage ORVANE_GUARDED_BY(lock);
    // Both lists are reserved for every batch, so moving one never allocates.
    std::vector<Batch*> empty ORVANE_GUARDED_BY(lock);
    // Filled at the back and taken from the front, so chunks are written in decoding order.
    std::vector<Batch*> full ORVANE_GUARDED_BY(lock);
    bool finished ORVANE_GUARDED_BY(lock) = false;
    bool stopped ORVANE_GUARDED_BY(lock) = false;
    std::exception_ptr failure ORVANE_GUARDED_BY(lock);
    std::optional<DecodedSavedAudio> result ORVANE_GUARDED_BY(lock);

    Relay() {
        empty.reserve(batchCount);
        full.reserve(batchCount);
        for (Batch& batch : storage) empty.push_back(&batch);
    }

    // To the full list when `filled`, else back to the empty one.
    void give(Batch* batch, bool filled) {
        {
            MutexLock hold(lock);
            (filled ? full : empty).push_back(batch);
        }
        // Both sides wait on this one condition, for different reasons, so all waiters are woken.
        changed.notify_all();
    }
};

// Runs on the decoding thread, as does `check`. No exception leaves it: whatever is thrown is
// stored for the writing side to rethrow.
void produce(Relay& relay, const SavedAudioFile& file, const OpusDecoding* opus, const std::function<void()>& check) {
    Batch* current = nullptr;
    const auto flush = [&] {
        if (current == nullptr) return;
        relay.give(current, true);
        current = nullptr;
    };
    std::optional<DecodedSavedAudio> result;
    std::exception_ptr failure;
    try {
        result = SavedAudioDecoder::decode(file, opus, check, [&](const SavedAudioChunk& chunk) {
            if (current == nullptr) {
                MutexLock hold(relay.lock);
                while (!relay.stopped && relay.empty.empty()) hold.wait(relay.changed);
                if (relay.stopped) throw WriterStopped{};
                current = relay.empty.back();
                relay.empty.pop_back();
                current->used = 0;
                current->bytes = 0;
            }
            // `used` marks the live slots; those beyond it hold old audio whose buffers are
            // reused.
            if (current->chunks.size() == current->used) current->chunks.emplace_back();
            SavedAudioChunk& slot = current->chunks[current->used++];
            slot.source = chunk.source;
            slot.sampleRate = chunk.sampleRate;
            slot.channels = chunk.channels;
            slot.startMs = chunk.startMs;
            slot.pcm.assign(chunk.pcm.begin(), chunk.pcm.end());
            current->bytes += chunk.pcm.size();
            if (current->used == chunksPerBatch || current->bytes >= bytesPerBatch) flush();
        });
    } catch (...) {
        failure = std::current_exception();
    }
    // Also reached after a failure, so chunks decoded before it are still written before the
    // caller sees the exception.
    flush();
    {
        MutexLock hold(relay.lock);
        // Set only after the last batch is handed over, so `finished` with an empty full list
        // means that nothing more will come.
        relay.finished = true;
        relay.failure = failure;
        relay.result = std::move(result);
    }
    relay.changed.notify_all();
}

}  // namespace

DecodedSavedAudio SpeakerDecodeRelay::decode(const SavedAudioFile& file, const OpusDecoding* opus,
                                             const std::function<void()>& check,
                                             const std::function<void(const SavedAudioChunk&)>& write) {
    Relay relay;
    WorkThread thread;
    try {
        thread = WorkThread::start("orvane.speakers.decode", relayStackBytes,
                                   [&relay, &file, opus, &check] { produce(relay, file, opus, check); });
    } catch (const std::system_error&) {
        // Without a second thread the track is decoded and written here.
        return SavedAudioDecoder::decode(file, opus, check, write);
    }
    while (true) {
        Batch* batch = nullptr;
        {
            MutexLock hold(relay.lock);
            while (!relay.finished && relay.full.empty()) hold.wait(relay.changed);
            if (relay.full.empty()) break;
            batch = relay.full.front();
            relay.full.erase(relay.full.begin());
        }
        try {
            // Written without the lock, so the decoder can go on filling other batches during slow
            // writes.
            for (std::size_t index = 0; index < batch->used; ++index) write(batch->chunks[index]);
        } catch (...) {
            {
                MutexLock hold(relay.lock);
                // Wakes a decoder waiting for an empty batch and makes it throw WriterStopped. One
                // that is still filling a batch notices only when it next needs another.
                relay.stopped = true;
                relay.empty.push_back(batch);
            }
            relay.changed.notify_all();
            // The thread uses `relay` and the caller's arguments by reference, so it must end
            // before this exception unwinds them. The writer's own exception is the one passed on.
            thread.join();
            throw;
        }
        relay.give(batch, false);
    }
    thread.join();
    MutexLock hold(relay.lock);
    if (relay.failure) std::rethrow_exception(relay.failure);
    // Without a stored failure the decoder returned normally, so the result is set.
    return *relay.result;
}

}  // namespace orvane
