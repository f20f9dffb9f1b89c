# meridian: `make run` builds only the server (optimised) and runs it on port 9090
# serving ./; `make test` builds and runs every test.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: run test build configure deps clean

deps:
	@scripts/deps.sh

configure:
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null

build: deps configure
	@cmake --build $(BUILD) -j $(JOBS)

# The server alone: none of the tests is compiled, nor their packages installed.
run:
	@scripts/deps.sh build
	@$(MAKE) --no-print-directory configure
	@cmake --build $(BUILD) -j $(JOBS) --target meridian
	./$(BUILD)/meridian

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD)
