/*
 * Generates reproducible random agent-loop event lists from a seed, mixing every loop kind with
 * well-formed, malformed and empty payloads. run() calls next() length times; next() draws a kind
 * by weight and the private builders draw its payload shape. Every draw comes from the one
 * generator, so the same seed and the same calls give the same events.
 */
#pragma once

// Seeded random agent-loop event lists for the tests that fold a run one event at a time and
// compare with the whole-list rules: every kind, odd payload shapes, repeated tools and thoughts.

#include "core/models.h"

#include <QList>
#include <QRandomGenerator>
#include <QString>

#include <initializer_list>

class RandomEvents {
public:
    explicit RandomEvents(quint32 seed) : m_rng(seed) {}

    QList<LoopEvent> run(int length)
    {
        QList<LoopEvent> events;
        events.reserve(length);
        for (int n = 0; n < length; ++n)
            events.append(next());
        return events;
    }

    LoopEvent next()
    {
        // pick(22) gives 0 to 21 and cases 0 to 20 are listed, so only 21 reaches default. Tokens
        // come from cases 4 to 6 and most default draws, while a final answer comes one time in
        // 132 (1/22 × 1/6).
        switch (pick(22)) {
        case 0:
        case 1:
            return {LoopKind::action, action()};
        case 2:
        case 3:
            return {LoopKind::observe, observe()};
        case 4:
        case 5:
        case 6:
            return {LoopKind::token, pickOf({Json("Hello"), Json(" world"), Json("\n"), Json("  "), Json("line\nnext"),
                                             Json{{"text", "# Title\n"}}, Json(""), Json(3)})};
        case 7:
            return {LoopKind::phase, pickOf({Json("image_description"), Json{{"name", "answer"}},
                                             Json{{"name", "image_description"}}, Json(nullptr)})};
        case 8:
            return {LoopKind::think,
                    pickOf({Json("Plan  the work"), Json("plan the\twork"), Json("Other idea"), Json(""),
                            Json{{"text", "Timed"}, {"ms", 65'000}}, Json{{"text", "Zero"}, {"ms", 0}}})};
        case 9:
        case 10:
            return {LoopKind::subagent, subagent()};
        case 11:
            return {LoopKind::say, pickOf({Json("Looking at it"), Json("   "), Json{{"text", "Done with step"}}})};
        case 12:
            return {LoopKind::recall, pickOf({Json::array({1, 2, 3}), Json::array(), Json{{"count", 2.9}}, Json("x")})};
        case 13:
            return {LoopKind::critique, pickOf({Json("Check the edge"), Json(nullptr)})};
        case 14:
            return {LoopKind::mentor, pickOf({Json{{"status", "consulting"}, {"model", "m1"}, {"case", "c"}},
                                              Json{{"model", "m2"}, {"confidence", 0.8}}, Json(nullptr)})};
        case 15:
            return {LoopKind::error, pickOf({Json("  "), Json{{"error", "boom"}, {"error_id", "E-1"}},
                                             Json{{"error", "x"}, {"error_id", " "}}, Json(7)})};
        case 16:
            return {LoopKind::policyDenied, pickOf({Json{{"tool", "run_shell"}}, Json{{"reason", "no"}}, Json("odd")})};
        case 17:
            return {LoopKind::secretBlocked, pickOf({Json{{"categories", {"aws", "gh"}}, {"where", "body"}},
                                                     Json{{"count", 2}}, Json::object()})};
        case 18:
            return {LoopKind::sovereignty, pickOf({Json{{"denied_egress", {{"a", 2}, {"b", 1.7}, {"c", "x"}}}},
                                                   Json{{"denied_egress", Json::object()}}})};
        case 19:
            return {LoopKind::notice, pickOf({Json{{"message", " Heads up "}}, Json{{"message", "  "}}})};
        case 20:
            // These four kinds share one payload, a fetch_url call needing the net capability.
            return {pickOf({LoopKind::message, LoopKind::approvalRequired, LoopKind::egressDenied,
                            LoopKind::breakglassDenied}),
                    Json{{"tool", "fetch_url"}, {"capability", "net"}}};
        default:
            // A final answer now and then: it hides the live answer from then on.
            return pick(6) == 0 ? LoopEvent{LoopKind::finalAnswer, Json{{"answer", "ok"}}}
                                : LoopEvent{LoopKind::token, Json("more ")};
        }
    }

private:
    // A uniform index from 0 to n - 1.
    int pick(int n) { return int(m_rng.bounded(n)); }

    // Picks one option uniformly by index, so repeated options weigh more: read_file in call()
    // comes up 2 times in 7, and scout in subagent() 2 times in 4. Needs at least one option.
    template<typename T>
    T pickOf(std::initializer_list<T> options)
    {
        return *(options.begin() + pick(int(options.size())));
    }

    // One tool call in one of six shapes: a name with an arguments object, a tool with args, a
    // function wrapper whose arguments are a JSON string, unparsable string arguments, no name at
    // all, or a bare string.
    Json call()
    {
        const char *tool = pickOf(
            {"read_file", "write_file", "run_shell", "grep", "fetch_url", "mcp_fetch", "read_file"});
        switch (pick(6)) {
        case 0:
            return Json{{"name", tool}, {"arguments", {{"path", "src/a.cpp"}, {"content", "x\ny"}}}};
        case 1:
            return Json{{"tool", tool}, {"args", {{"command", "PYTEST -q"}}}};
        case 2:
            return Json{{"function", {{"name", tool}, {"arguments", "{\"query\": \"needle\"}"}}}};
        case 3:
            return Json{{"name", tool}, {"arguments", "not json"}};
        case 4:
            return Json{{"arguments", {{"path", "nameless"}}}};
        default:
            return Json("not a call");
        }
    }

    // A single call or null, a quarter of the time each; otherwise a list of zero to three calls,
    // so an empty list also appears.
    Json action()
    {
        switch (pick(4)) {
        case 0:
            return call();
        case 1:
            return Json(nullptr);
        default: {
            Json list = Json::array();
            for (int n = pick(4); n > 0; --n)
                list.push_back(call());
            return list;
        }
        }
    }

    Json observe()
    {
        Json o = Json::object();
        // tool is present when pick(3) is nonzero, two times in three; the observation is always
        // set.
        if (pick(3))
            o["tool"] = pickOf({"read_file", "write_file", "run_shell", "nothing_open", ""});
        o["observation"] = pickOf(
            {Json("ERROR: failed"), Json("fine"), Json(""), Json("  DENIED no"), Json(5), Json("Errors: none")});
        // One time in ten the object is dropped for bare text; the object's draws happen first
        // either way.
        return pick(10) == 0 ? Json("bare text") : o;
    }

    Json subagent()
    {
        Json p = Json::object();
        p["name"] = pickOf({"scout", "scout", "", "critic"});
        if (pick(2))
            p["call"] = pickOf({1, 2});
        // Weights the inner kind: token two times in six; action, observe, a denied-or-blocked
        // kind, and an empty or say kind once each. name and call vary independently of it.
        switch (pick(6)) {
        case 0:
        case 1:
            p["kind"] = "token";
            p["payload"] = pickOf({Json("streamed "), Json{{"text", "more\ttext "}}, Json(""), Json("  ")});
            break;
        case 2:
            p["kind"] = "action";
            p["payload"] = Json::array({Json{{"name", "read_file"}}, Json{{"name", 4}}});
            break;
        case 3:
            p["kind"] = "observe";
            p["payload"] = Json{{"tool", "read_file"}};
            break;
        case 4:
            p["kind"] = pickOf({"policy_denied", "egress_denied", "secret_blocked"});
            p["payload"] = Json{{"tool", "fetch_url"}};
            break;
        default:
            p["kind"] = pickOf({"", "say"});
            p["payload"] = "a  detail";
            break;
        }
        return p;
    }

    QRandomGenerator m_rng;
};
