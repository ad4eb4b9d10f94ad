// SPDX-License-Identifier: MIT
pragma solidity ^0.8.20;

// Three loops for measuring the interpreter: arithmetic, hashing and storage.
contract ArithLoop {
    function run(uint256 n) external pure returns (uint256 x) {
        unchecked {
            x = 1;
            for (uint256 i = 0; i < n; ++i) {
                x = x * 0x9e3779b97f4a7c15 + i;
                x ^= x >> 17;
                x = (x | i) - (x & 0xffff) / 3;
            }
        }
    }
}

contract KeccakLoop {
    function run(uint256 n) external pure returns (bytes32 h) {
        for (uint256 i = 0; i < n; ++i) {
            h = keccak256(abi.encodePacked(h, i));
        }
    }
}

contract StorageLoop {
    mapping(uint256 => uint256) private cells;

    function run(uint256 n) external returns (uint256 total) {
        for (uint256 i = 0; i < n; ++i) {
            uint256 key = i % 64;
            uint256 v = cells[key] + i;
            cells[key] = v;
            total += v;
        }
    }
}
