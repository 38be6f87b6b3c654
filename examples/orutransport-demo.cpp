// A host program on the loopback transport: open a session, listen on it and on its
// transporter, send messages that come back through the callback executor, close the session,
// release the transporter. Prints what happened; exits 0 when every message came back.
#include <orutransport/orutransport.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

namespace {

using namespace orutransport;

std::mutex printLock;

void Print(const std::string& line) {
    std::lock_guard<std::mutex> lock(printLock);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

std::string Text(const MessageBuffer& message) { return std::string(message->begin(), message->end()); }

std::string Id(const boost::shared_ptr<Session>& session) { return std::to_string((unsigned long long)session->GetID()); }

// Counts the messages that came back, so that the host waits for them instead of guessing.
class Arrivals {
public:
    void Add() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++count_;
        changed_.notify_all();
    }
    bool WaitFor(int n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return count_ >= n; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

int RunLoopback() {
    Print("== loopback transport");
    Arrivals arrivals;  // outlives the transporter and the listeners that count into it
    boost::shared_ptr<LoopbackTransport> transporter = LoopbackTransport::Create(2);
    if (!transporter) {
        Print("could not create the loopback transporter");
        return 1;
    }
    Print("transporter: created, listeners run on \"Loopback Transport Thread Pool\"");

    transporter->AddListenerOpen([](boost::shared_ptr<Session> s) {
        Print("transporter listener: session " + Id(s) + " opened");
        return TransportError_Success;
    });
    // The transporter's listeners run after the session's: the last word on each message.
    transporter->AddListenerMessage([&arrivals](boost::shared_ptr<Session> s, MessageBuffer m) {
        Print("transporter listener: session " + Id(s) + " received \"" + Text(m) + "\"");
        arrivals.Add();
        return TransportError_Success;
    });
    transporter->AddListenerClose([](boost::shared_ptr<Session> s) {
        Print("transporter listener: session " + Id(s) + " closed");
        return TransportError_Success;
    });

    boost::shared_ptr<Session> session = transporter->ClientStart();
    if (!session) {
        Print("could not open a session");
        return 1;
    }
    Print("host: session " + Id(session) + " started, " + std::to_string(transporter->GetSessionCount()) +
          " session(s) open");

    session->AddListenerMessage([](boost::shared_ptr<Session> s, MessageBuffer m) {
        Print("session listener: session " + Id(s) + " received \"" + Text(m) + "\" (" +
              std::to_string(m->size()) + " bytes)");
        return TransportError_Success;
    });
    session->AddListenerClose([](boost::shared_ptr<Session> s) {
        Print("session listener: session " + Id(s) + " closed");
        return TransportError_Success;
    });

    const char* texts[] = {"hello", "over the loopback", "goodbye"};
    for (const char* text : texts) {
        const std::string t = text;
        const TransportError result =
            session->SendMessageCopy(reinterpret_cast<const unsigned char*>(t.data()), t.size());
        Print("host: sent \"" + t + "\": " + TransportErrorName(result));
    }
    if (!arrivals.WaitFor(3)) {
        Print("host: the messages did not come back");
        return 1;
    }
    Print("host: all 3 messages came back");

    Print("host: closing session " + Id(session));
    session->Close();
    Print(std::string("host: session closed=") + (session->IsClosed() ? "yes" : "no") + ", a send now answers " +
          TransportErrorName(session->SendMessageCopy(reinterpret_cast<const unsigned char*>("x"), 1)));

    boost::shared_ptr<Session> second = transporter->ClientStart();
    Print("host: session " + Id(second) + " started and left open; releasing the transporter");
    transporter.reset();
    Print(std::string("host: transporter released, session ") + Id(second) + " closed=" +
          (second->IsClosed() ? "yes" : "no"));
    return 0;
}

}  // namespace

int main() {
    const int result = RunLoopback();
    Print(result == 0 ? "demo: done" : "demo: failed");
    return result;
}
