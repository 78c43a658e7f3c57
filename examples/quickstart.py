"""A first look at varnoke: an in-memory database with nodes and edges."""

import json

from varnoke import DB

with DB() as db:  # in-memory; leaving the block closes it
    db.put("people/alice", json.dumps({"_collection": "people", "_key": "alice", "name": "Alice", "age": 31}))
    db.put("people/bob", json.dumps({"_collection": "people", "_key": "bob", "name": "Bob", "age": 27}))
    db.put_many([
        ("cities/oslo", json.dumps({"_collection": "cities", "_key": "oslo", "name": "Oslo"})),
        ("cities/lima", json.dumps({"_collection": "cities", "_key": "lima", "name": "Lima"})),
    ])

    text = db.get("people/alice")  # payload text with the system fields set; None for a missing key
    assert text is not None
    alice = json.loads(text)
    print("alice:", alice["name"], alice["age"], "stored at", alice["_updated_unix"], "ms")
    print("contains people/carol:", db.contains("people/carol"))

    db.link("people/alice", "people/bob", "knows")
    db.link_meta("people/alice", "cities/oslo", "lives_in", json.dumps({"since": 2019}))
    db.link("people/bob", "cities/lima", "lives_in")

    for edge in db.edges_from("people/alice"):
        print(edge)
        if edge.meta_json:
            print("  meta:", json.loads(edge.meta_json))

    # A graph query: who does alice know, and where do they live? (docs/SQL.md has the full dialect)
    for hit in db.query("SELECT b.name, c.name FROM MATCH (a:people)-[:knows]->(b)-[:lives_in]->(c) "
                        "WHERE a._key = 'alice'"):
        print("match:", hit.payload)

    print("collections:", db.collection_names())
    print("edge schema:", db.edge_schema())
    print("nodes:", db.node_count(), "edges:", db.edge_count())

    db.remove("people/bob")  # its edges go with it
    print("after removing bob: nodes", db.node_count(), "edges", db.edge_count())

print(db)  # DB(closed)

# SQL over a persistent directory database: tables, inserts, queries, vectors.
import tempfile

with tempfile.TemporaryDirectory() as tmp:
    path = f"{tmp}/demo.db"
    with DB(path) as db:
        db.execute("CREATE TABLE people (name TEXT, age INTEGER)")
        db.execute("CREATE INDEX ON people USING btree (age)")
        for key, name, age in [("alice", "Alice", 31), ("bob", "Bob", 27), ("carol", "Carol", 45)]:
            db.execute("INSERT INTO people (_key, name, age) VALUES ($1, $2, $3)", [key, name, age])
        db.put_vector("people/alice", "embedding", [0.1, 0.2, 0.3])

    with DB(path) as db:  # reopened: the log is replayed
        for hit in db.query("SELECT name, age FROM people WHERE age > 30 ORDER BY age DESC"):
            print(hit.slug, hit.payload)
        print("vector:", db.get_vector("people/alice", "embedding"))
        print("schema:", db.schema_ddl("people"))
