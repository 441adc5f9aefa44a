"""The Python module against the demo server process, over its Unix socket."""

import copy
import json
import os
import re
import subprocess
import threading
import time

import pytest

import specdbi
from conftest import DemoServer


def by(records, **fields):
    """The JSON records whose fields have these values."""
    return [r for r in records if all(r.get(k) == v for k, v in fields.items())]


SCOPES = ["SCOPE_EKOM", "SCOPE_SERVICE", "SCOPE_ML", "SCOPE_RD"]


def visible(owner, scope):
    return SCOPES.index(owner) <= SCOPES.index(scope)


def item_scope(item):
    return (item.get("sds_edit_info") or {}).get("scope", "SCOPE_EKOM")


# ---- Every operation, answers checked against the database file -----------------------


def test_lists(session, database):
    for scope in specdbi.Scope:
        items = session.get_filtered_ei_items(scope)
        assert isinstance(items, list)
        assert [i.to_dict() for i in items] == [
            i for i in database["items"] if visible(item_scope(i), scope.name)]
        tests = session.get_tests(scope)
        assert [t.to_dict() for t in tests] == [
            t for t in database["tests"] if visible(t["scope"], scope.name)]
    assert [e.to_dict() for e in session.get_errors()] == database["errors"]
    assert session.get_errors_sorted() == sorted(session.get_errors())


def test_items(session, database):
    fuser = by(database["items"], technical_mri="10.2.1")[0]
    assert session.get_ei_item_by_tech_mri("10.2.1", "1.1.1").to_dict() == fuser
    assert session.get_ei_item_by_tech_mri("99.9.9", "9.9.9") == specdbi.EiItem()
    # A possible MRI answers too; an empty CSN does not narrow the search.
    tray = by(database["items"], technical_mri="10.3.1")[0]
    assert session.get_ei_item_by_srvc_mri("1.2.9", "").to_dict() == tray
    drum = by(database["items"], csn="CSN-2002")[0]
    assert session.get_ei_item_by_srvc_mri_and_csn("1.3.3", "CSN-2002").to_dict() == drum
    counter = by(database["items"], technical_mri="10.2.7")[0]
    assert session.get_usage_counter("10.2.7", "1.1.7").to_dict() == counter
    assert session.get_usage_counter("10.2.1", "1.1.1") == specdbi.EiItem()
    assert session.is_ei_item_csn_implemented("1.2.1", "CSN-1002") is True
    assert session.is_ei_item_csn_implemented("1.2.1", "CSN-9999") is False


def test_tests(session, database):
    special = by(database["tests"], technical_mri="10.4.40")[0]
    assert session.get_test("10.4.40", "1.3.40").to_dict() == special
    fan = by(database["tests"], csn="CSN-5002")[0]
    assert session.get_test_by_srvc_mri_and_csn("1.1.30", "CSN-5002").to_dict() == fan
    assert session.is_test_implemented("10.3.20", "1.2.20") is True
    assert session.is_test_implemented("10.3.20", "9.9.9") is False
    assert session.is_test_csn_implemented("1.2.20", "CSN-5001") is True
    assert session.get_precondition("10.2.30", "1.1.30") == specdbi.Precondition[
        fan["precondition"]]
    assert session.get_precondition("99.9.9", "9.9.9") is (
        specdbi.Precondition.PRECONDITION_NO_PRECONDITION)


def test_errors(session, database):
    jam = by(database["errors"], technical_mri="10.3.51")[0]
    assert session.get_error_by_technical_mri_and_id("10.3.51", "E_TRAY1_JAM").to_dict() == jam
    overtemp = by(database["errors"], technical_mri="10.2.50")[0]
    assert session.get_error_by_technical_mri("10.2.50", "1.1.50").to_dict() == overtemp
    dirty = by(database["errors"], csn="CSN-7002")[0]
    assert session.get_error_description("CSN-7002") == dirty["long_description"]
    assert session.get_error_description("CSN-0000") == ""
    assert session.is_error_implemented("10.4.52", "1.3.52") is True
    assert session.is_error_implemented("10.4.52", "9.9.9") is False


def test_tree(session, database):
    T = specdbi.SpecdbType
    mask = {T.SPECDBTYPE_RESOURCE, T.SPECDBTYPE_INPUT_TEST, T.SPECDBTYPE_PARAMETER}
    part = session.get_tree_part("", mask, specdbi.Scope.SCOPE_RD)
    expected = {r["technical_mri"] for r in database["resources"]}
    expected |= {i["technical_mri"] for i in by(database["items"], info_type="INFOTYPE_PARAMETER")}
    expected |= {t["technical_mri"] for t in by(database["tests"], test_type="TESTTYPE_INPUTTEST")}
    assert sorted(r.technical_mri for r in part) == sorted(expected)
    assert {r.node_type for r in part} == mask
    # Any iterable of enumerators, by member, name or number.
    assert session.get_tree_part("1.2", [0, "SPECDBTYPE_PARAMETER"], 3) == [
        r for r in part if r.technical_mri.startswith("10.3")
        and r.node_type in (T.SPECDBTYPE_RESOURCE, T.SPECDBTYPE_PARAMETER)]
    assert session.get_tree_part("", frozenset(), specdbi.Scope.SCOPE_RD) == []
    node = session.get_specdb_item_by_srvc_mri_and_csn("1.2.20", "CSN-5001")
    test = by(database["tests"], csn="CSN-5001")[0]
    assert (node.technical_mri, node.id, node.node_type) == (
        test["technical_mri"], test["id"], T.SPECDBTYPE_INPUT_TEST)
    assert session.get_service_mri("10.4.3") == "1.3.3"
    assert session.get_service_mri("99.9.9") == ""


def test_every_operation_is_a_method_by_both_names():
    # The tool's catalogue and the module come from the same description.
    listed = subprocess.run([os.environ["SPECDBI_TOOL"], "ops", "--json"], capture_output=True,
                            text=True, check=True, timeout=60)
    for op in json.loads(listed.stdout):
        interface = getattr(specdbi, op["interface"])
        method = getattr(interface, op["name"])
        python_name = re.sub(r"(?<=[a-z0-9])(?=[A-Z])", "_", op["name"]).lower()
        assert getattr(interface, python_name) is method
        arguments = ", ".join(f"{p['type']} {p['name']}" for p in op["parameters"])
        assert method.__doc__.strip() == f"{op['name']}({arguments}) -> {op['result']}"


def test_register_client_and_release(server):
    server.use()
    root = specdbi.connect()
    with root.registerClient("pytest") as session:
        assert session.isTestImplemented("10.3.20", "1.2.20") is True
    assert session.released
    with pytest.raises(ValueError, match="isTestImplemented on a released session"):
        session.is_test_implemented("10.3.20", "1.2.20")


# ---- Records ------------------------------------------------------------------------------


def test_records_round_trip(session, database):
    for record in (session.get_filtered_ei_items(specdbi.Scope.SCOPE_RD)
                   + session.get_tests(specdbi.Scope.SCOPE_RD) + session.get_errors()):
        kind = type(record)
        assert kind.from_dict(record.to_dict()) == record
        assert kind.from_json(record.to_json()) == record
        assert copy.deepcopy(record) == record
    item = by(database["items"], technical_mri="10.2.1")[0]
    assert specdbi.EiItem.from_dict(item).to_dict() == item


def test_record_fields():
    data = specdbi.EiData(id="X", numeric_value=specdbi.NumericValue(min="1", max="9"))
    assert data.index_nr is None and data.enum_list is None
    data.index_nr = 4
    data.enum_list = (specdbi.SpecDbEnum(id=str(n)) for n in range(2))
    assert data.enum_list == [specdbi.SpecDbEnum(id="0"), specdbi.SpecDbEnum(id="1")]
    assert data.to_dict()["index_nr"] == 4
    data.index_nr = None
    assert "index_nr" not in data.to_dict()
    info = specdbi.SdsEditInfo(scope=specdbi.Scope.SCOPE_ML, read_only=True)
    assert info.scope is specdbi.Scope.SCOPE_ML and info.read_only is True
    assert info.to_dict() == {"scope": "SCOPE_ML", "read_only": True, "service_name": 0}
    assert repr(specdbi.MriTuple(technical_mri="10.2", service_mri="1.1")) == (
        "MriTuple; technical_mri=10.2; service_mri=1.1")
    assert specdbi.MriTuple(technical_mri="1") < specdbi.MriTuple(technical_mri="2")
    assert specdbi.MriTuple() != specdbi.MriTuple(technical_mri="1")
    assert issubclass(specdbi.Scope, __import__("enum").IntEnum)
    assert specdbi.Scope.__doc__.startswith("The scope a record or a query belongs to.")


def test_texts_are_bytes():
    # A byte that is not UTF-8 is kept as a surrogate, and written back as it was.
    record = specdbi.MriTuple(technical_mri="10.\udcff", service_mri="é")
    assert record.technical_mri == "10.\udcff" and record.service_mri == "é"
    assert specdbi.MriTuple.from_dict(record.to_dict()) == record
    assert "10.\ufffd" in record.to_json()  # JSON text shows it replaced
    with pytest.raises(TypeError, match="MriTuple.service_mri takes str, not bytes"):
        specdbi.MriTuple(service_mri=b"1.1")


@pytest.mark.parametrize("make, error, text", [
    (lambda: specdbi.MriTuple(technical_mri=1), TypeError, "MriTuple.technical_mri takes str, not int"),
    (lambda: specdbi.NumericValue(default_value="1"), TypeError, "NumericValue.default_value takes int"),
    (lambda: specdbi.NumericValue(default_value=2**31), ValueError, "takes a 32-bit integer"),
    (lambda: specdbi.SdsEditInfo(read_only=1), TypeError, "SdsEditInfo.read_only takes bool"),
    (lambda: specdbi.SdsEditInfo(scope="SCOPE_RD"), TypeError, "SdsEditInfo.scope takes Scope"),
    (lambda: specdbi.SdsEditInfo(scope=specdbi.Direction.DIRECTION_NONE), TypeError,
     "SdsEditInfo.scope takes Scope, not Direction"),
    (lambda: specdbi.MriTuple(other="x"), TypeError, "other"),
    (lambda: specdbi.MriTuple.from_dict({"technical_mri": 1, "service_mri": ""}), ValueError,
     "technical_mri"),
    (lambda: specdbi.MriTuple.from_json("{"), ValueError, ""),
    (lambda: specdbi.SdsEditInfo.from_dict({"scope": "SCOPE_NONE", "service_name": 0}),
     ValueError, "SCOPE_NONE"),
])
def test_bad_fields(make, error, text):
    with pytest.raises(error, match=text):
        make()


# ---- Arguments, in the tool's words ---------------------------------------------------------


def tool_message(server, *arguments):
    """The one line the specdbi tool prints for a call with these arguments."""
    result = subprocess.run([os.environ["SPECDBI_TOOL"], "call", *arguments], env=server.env,
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 2, result
    return result.stderr.strip()


@pytest.mark.parametrize("call, tool_arguments", [
    (lambda s: s.get_tests(9), ["getTests", "9"]),
    (lambda s: s.get_tests(-1), ["getTests", "--", "-1"]),
    (lambda s: s.get_tests(2**40), ["getTests", str(2**40)]),
    (lambda s: s.get_tests("NOPE"), ["getTests", "NOPE"]),
    (lambda s: s.get_tests("SCOPE_R"), ["getTests", "SCOPE_R"]),
    (lambda s: s.get_tree_part("", iter(["SPECDBTYPE_RESOURCE", 99]), 0),
     ["getTreePart", "", '["SPECDBTYPE_RESOURCE",99]', "0"]),
    (lambda s: s.get_tree_part("", {specdbi.SpecdbType(0)}, "SCOPE_NONE"),
     ["getTreePart", "", "SPECDBTYPE_RESOURCE", "SCOPE_NONE"]),
])
def test_bad_values_in_the_tools_words(server, session, call, tool_arguments):
    with pytest.raises(ValueError) as raised:
        call(session)
    assert "specdbi: " + str(raised.value) == tool_message(server, *tool_arguments)


@pytest.mark.parametrize("call, error, text", [
    (lambda s: s.get_test(10, "1.1"), TypeError,
     "argument technicalMri is not a string: not a str (got int); signature: "
     "getTest(string technicalMri, string serviceMri) -> Test"),
    (lambda s: s.get_tests(1.0), TypeError, "argument scope is not a Scope: not a Scope, int or str"),
    (lambda s: s.get_tests(True), TypeError, "argument scope is not a Scope"),
    (lambda s: s.get_tests(specdbi.Direction.DIRECTION_NONE), TypeError, "got Direction"),
    (lambda s: s.get_tree_part("", "SPECDBTYPE_RESOURCE", 0), TypeError,
     "argument mask is not a SpecdbTypeMask: not an iterable"),
    (lambda s: s.get_error_description("x" * 10 * 1024 * 1024), ValueError,
     "argument csn is not a string: 10485760 bytes, more than the 1048576 a text argument may have"),
    (lambda s: s.get_test("1"), TypeError, "get_test(): incompatible function arguments"),
])
def test_bad_arguments(session, call, error, text):
    with pytest.raises(error, match=re.escape(text)):
        call(session)
    # Nothing was sent: the session still answers.
    assert session.is_test_implemented("10.3.20", "1.2.20")


# ---- Failures ---------------------------------------------------------------------------------


def test_connect_failed(tmp_path, monkeypatch):
    folder = tmp_path / "empty"
    folder.mkdir(mode=0o700)
    monkeypatch.setenv("IPC2_RUNTIME_DIR", str(folder))
    with pytest.raises(specdbi.ConnectFailed, match="cannot reach the server NOBODY"):
        specdbi.connect("NOBODY")
    with pytest.raises(ValueError, match="deadline_ms"):
        specdbi.connect(deadline_ms=0)


def make_certificates(folder):
    """A CA, a server certificate for 127.0.0.1 and a client certificate, as the README makes them."""
    def openssl(*arguments, extensions=None):
        command = ["openssl", *arguments]
        if extensions:
            path = os.path.join(folder, "extensions")
            with open(path, "w") as f:
                f.write(extensions)
            command += ["-extfile", path]
        subprocess.run(command, cwd=folder, check=True, capture_output=True, timeout=120)

    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    openssl("req", "-x509", *ec, "-days", "2", "-subj", "/CN=Test CA", "-keyout", "ca.key",
            "-out", "ca.crt")
    for name, extensions in (("server", "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth"),
                             ("client", "extendedKeyUsage=clientAuth")):
        openssl("req", *ec, "-subj", f"/CN={name}", "-keyout", f"{name}.key", "-out", f"{name}.csr")
        openssl("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
                "-CAcreateserial", "-days", "2", "-out", f"{name}.crt",
                extensions=extensions)
        os.chmod(os.path.join(folder, f"{name}.key"), 0o600)
    return {name: os.path.join(folder, name) for name in
            ("ca.crt", "server.crt", "server.key", "client.crt", "client.key")}


def test_tls_with_the_clients_options(database_path, tmp_path, monkeypatch):
    files = make_certificates(str(tmp_path))
    demo = DemoServer(database_path, IPC2_LISTEN_SPECDBI="tls://127.0.0.1:0",
                      IPC2_TLS_CERT=files["server.crt"], IPC2_TLS_KEY=files["server.key"],
                      IPC2_TLS_CA=files["ca.crt"])
    try:
        address = re.search(r"listening for TLS clients at (tls://\S+)", demo.logged()).group(1)
        # No local socket to fall back on: the connection is the TLS one.
        empty = tmp_path / "nothing"
        empty.mkdir(mode=0o700)
        monkeypatch.setenv("IPC2_RUNTIME_DIR", str(empty))
        with specdbi.connect(tls=address, cert=files["client.crt"], key=files["client.key"],
                             ca=files["ca.crt"]).get_server() as session:
            assert session.is_test_implemented("10.3.20", "1.2.20") is True
        with pytest.raises(specdbi.ConnectFailed, match="cannot reach the server SPECDBI"):
            specdbi.connect(tls=address, cert=files["client.crt"], key=files["client.key"],
                            ca=files["server.crt"])
        # Without tls= the local socket is asked, and there is none.
        with pytest.raises(specdbi.ConnectFailed):
            specdbi.connect()
    finally:
        demo.stop()


def test_killed_server_raises_lost(own_server, capfd):
    own_server.use()
    session = specdbi.connect(deadline_ms=30000).get_server()
    assert session.is_test_implemented("10.3.20", "1.2.20")
    own_server.kill()
    # The runtime sees the socket close at once; the first call after it (or
    # one already on its way) fails as lost, well before the deadline.
    started = time.monotonic()
    with pytest.raises(specdbi.CallFailed) as raised:
        for _ in range(1000):
            session.is_test_implemented("10.3.20", "1.2.20")
            time.sleep(0.001)
    assert raised.value.reason == "lost"
    assert str(raised.value) == "isTestImplemented failed: the connection was lost"
    assert raised.value.operation == "isTestImplemented"
    assert time.monotonic() - started < 1.0
    assert capfd.readouterr().err == ""


def test_deadline_of_the_connection(own_server):
    own_server.use()
    patient = specdbi.connect(deadline_ms=60000).get_server()
    hasty = specdbi.connect(deadline_ms=300).get_server()
    assert hasty.is_test_implemented("10.3.20", "1.2.20")
    own_server.pause()
    answers = []
    waiting = threading.Thread(target=lambda: answers.append(len(patient.get_errors())))
    try:
        waiting.start()  # waits through the other connection's deadline below
        with pytest.raises(specdbi.CallFailed) as raised:
            hasty.get_errors()
        assert raised.value.reason == "deadline"
        assert str(raised.value) == "getErrors failed: the deadline passed before the reply came"
    finally:
        own_server.resume()
        waiting.join(timeout=120)
    # The other connection kept its own deadline: its call got its answer.
    assert answers == [3]


def test_threads_share_one_connection(session):
    failures = []

    def work(n):
        try:
            for _ in range(50):
                assert session.is_test_implemented("10.3.20", "1.2.20") is True
                assert len(session.get_errors()) == 3
        except Exception as e:  # reported below, with the thread
            failures.append((n, e))

    threads = [threading.Thread(target=work, args=(n,)) for n in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not any(t.is_alive() for t in threads)
    assert failures == []
