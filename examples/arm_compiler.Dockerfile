# An example recipe for the build image arm_compiler. zul-launcher runs
#   docker run --rm -v /home/medrult/zul/files/:/exp -e SRC_NAME=FILE -e SRC_DIR=DIR arm_compiler
# and then expects /exp/DIR/out.bin; build it with
#   docker build -t arm_compiler -f arm_compiler.Dockerfile .
FROM debian:bookworm-slim
RUN apt-get update \
 && apt-get install -y --no-install-recommends gcc-arm-linux-gnueabihf libc6-dev-armhf-cross \
 && rm -rf /var/lib/apt/lists/*
# The source is /exp/$SRC_DIR/$SRC_NAME; the binary goes beside it as out.bin, written under a
# temporary name first so that a failed build leaves no partial out.bin.
CMD ["sh", "-euc", "cd \"/exp/$SRC_DIR\" && arm-linux-gnueabihf-gcc -O2 -static -o out.bin.tmp \"$SRC_NAME\" && mv out.bin.tmp out.bin"]
