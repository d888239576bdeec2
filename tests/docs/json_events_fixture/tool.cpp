// A tool's sources as the JSON event check reads them: an event named where it is made, one
// passed on by a helper of the tool's own, one of two kept in a variable, one the page leaves
// out, and one the check cannot trace.
JsonObject helper(const char* event) {
    return json_event(now(), event).add("local_ip", "127.0.0.2");
}

void run(bool ok) {
    print(json_event(now(), "started"));
    const char* outcome = ok ? "done" : "failed";
    print(helper(outcome));
    print(helper("undocumented"));
    print(json_event(now(), name_of(ok)));
}
