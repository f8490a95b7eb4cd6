#!/usr/bin/env python3
"""Static check of the round's Kubernetes Job (no cluster runs here).

Checks what can be checked without an API server: the manifest parses, it
is an Indexed batch/v1 Job of three completions that never retries a failed
slice, and its one container runs the slice runner on the request the
completion index names, read from the ConfigMap mounted where the command
looks.
"""
import json
import sys


def main(path):
    with open(path, encoding="utf-8") as f:
        job = json.load(f)
    problems = []

    def expect(cond, what):
        if not cond:
            problems.append(what)

    spec = job.get("spec", {})
    pod = spec.get("template", {}).get("spec", {})
    expect(job.get("apiVersion") == "batch/v1" and job.get("kind") == "Job", "a batch/v1 Job")
    expect(spec.get("completionMode") == "Indexed", "completionMode Indexed")
    expect(spec.get("completions") == 3, "three completions")
    expect(1 <= spec.get("parallelism", 1) <= 3, "parallelism of at most three")
    expect(spec.get("backoffLimit") == 0, "backoffLimit 0: a failed slice is not retried")
    expect(pod.get("restartPolicy") == "Never", "restartPolicy Never")
    containers = pod.get("containers", [])
    expect(len(containers) == 1, "one container")
    if containers:
        c = containers[0]
        command = c.get("command", []) + c.get("args", [])
        expect(command[:2] == ["/bin/sh", "-c"] and len(command) == 3, "a shell command line")
        line = command[-1] if command else ""
        expect(line.startswith("exec /usr/local/bin/vantrel-torvo-grid-slice-v1 < "),
               "the slice runner, fed on stdin")
        mounts = {m.get("name"): m.get("mountPath") for m in c.get("volumeMounts", [])}
        volumes = {v.get("name"): v for v in pod.get("volumes", [])}
        request_dir = mounts.get("requests")
        expect(request_dir is not None and "configMap" in volumes.get("requests", {}),
               "the requests ConfigMap mounted")
        expect(line.endswith(f"< {request_dir}/slice-${{JOB_COMPLETION_INDEX}}.json"),
               "the request of the completion index, from the mounted folder")
    for p in problems:
        print(f"{path}: expected {p}", file=sys.stderr)
    if not problems:
        print(f"{path}: Indexed Job, 3 completions, runs the slice of its completion index")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
