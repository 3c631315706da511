# path-echo in an image of its own: nothing but the static program, its licence and its notices
# (packaging/dist makes the program and the notices, named with the version).
#   packaging/dist && podman build -t path-echo:0.1.0 .
#   podman run --rm -p 8080:8080 path-echo:0.1.0
# The program resolves no names and reads no files, so the image needs no libraries, no /etc and
# no shell. As process 1 it still ends at once on SIGTERM (`podman stop`, Kubernetes) with status 0:
# it installs its own handler rather than rely on the default action, which the kernel withholds
# from process 1.
FROM scratch
ARG TARGETARCH=amd64
ARG VERSION=0.1.0
COPY --chmod=0555 dist/path-echo-${VERSION}-linux-${TARGETARCH} /path-echo
# What the program holds besides its own code (the C and C++ runtimes): each component with
# its version, licence and where its source is.
COPY --chmod=0444 dist/path-echo-${VERSION}-notices.txt /usr/share/doc/path-echo/NOTICES
COPY --chmod=0444 LICENSE /usr/share/doc/path-echo/LICENSE
# Any unprivileged number: the image has no /etc/passwd, and nothing is written anywhere.
USER 65532:65532
EXPOSE 8080
ENTRYPOINT ["/path-echo"]
